// The keys of the figures that other rows compare with. A row that measures the endpoints names
// its baseline with these (e.g. an RPC round trip against kRawPingPongMedian).
#pragma once

namespace tolvern::bench::keys {

// Baselines
inline constexpr const char* kRawPingPongMedian = "raw.pingpong64.median";  ///< us
// A key is a plain character pointer, so == between two of them compares addresses, not text. Code
// that looks a figure up by its key has to compare the characters.
inline constexpr const char* kRawPingPongP99 = "raw.pingpong64.p99";        ///< us
inline constexpr const char* kRawBatched64 = "raw.batched64";               ///< msg/s
inline constexpr const char* kRawBatched1000 = "raw.batched1000";           ///< msg/s
inline constexpr const char* kZmqReqRepMedian = "zmq.reqrep64.median";      ///< us
inline constexpr const char* kZmqReqRepP99 = "zmq.reqrep64.p99";            ///< us
inline constexpr const char* kZmqPushPull64 = "zmq.pushpull64";             ///< msg/s
inline constexpr const char* kZmqPushPull1000 = "zmq.pushpull1000";         ///< msg/s
// This text is also the beginning of the next key, as happens with several others here. A figure
// must be matched by its whole key, since a search for keys starting with zmq.pubsub64.100 would
// find zmq.pubsub64.1000 too.
inline constexpr const char* kZmqPubSub100 = "zmq.pubsub64.100";            ///< deliveries/s
inline constexpr const char* kZmqPubSub1000 = "zmq.pubsub64.1000";          ///< deliveries/s
inline constexpr const char* kRawBig = "raw.big";                           ///< MB/s
inline constexpr const char* kMemcpy = "memcpy.100MiB";                     ///< MB/s
inline constexpr const char* kMemcpyFresh = "memcpy.100MiB.fresh";          ///< MB/s

// Records
inline constexpr const char* kFrameBufferFrames = "records.framebuffer64.frames";    ///< frames/s
// A key stands for one figure in one unit, so the frames/s and MB/s figures under the same stem
// need a key each.
inline constexpr const char* kFrameBufferMB = "records.framebuffer64.mb";            ///< MB/s
inline constexpr const char* kFrameBufferQueued = "records.framebuffer64.queued";    ///< msg/s
inline constexpr const char* kSplitParseFrames = "records.split64.frames";           ///< frames/s
inline constexpr const char* kSplitParseMB = "records.split64.mb";                   ///< MB/s
inline constexpr const char* kCreateStream64 = "records.createstream64";             ///< frames/s
inline constexpr const char* kDataSetParse = "records.dataset.parse";                ///< MB/s
inline constexpr const char* kDataSetCreate = "records.dataset.create";              ///< MB/s
inline constexpr const char* kBigFrameJoin = "records.bigframe.join";                ///< MB/s
inline constexpr const char* kBigFrameJoinCopied = "records.bigframe.join.copied";   ///< MB/s
inline constexpr const char* kBigFrameJoinSmall = "records.bigframe.join16k";        ///< MB/s
inline constexpr const char* kCollectionRemoveKey10k = "records.collection.key10k";  ///< us
inline constexpr const char* kCollectionRemoveKey50k = "records.collection.key50k";  ///< us
inline constexpr const char* kCollectionRemovePosition10k = "records.collection.pos10k";  ///< us
inline constexpr const char* kCollectionRemovePosition50k = "records.collection.pos50k";  ///< us
inline constexpr const char* kCollectionRemoveIf10k = "records.collection.if10k";         ///< us
inline constexpr const char* kCollectionRemoveIf50k = "records.collection.if50k";         ///< us

// Transport
inline constexpr const char* kSocketX64 = "transport.socketx64";               ///< msg/s
inline constexpr const char* kSocketX1000 = "transport.socketx1000";           ///< msg/s
inline constexpr const char* kSocketXFramed64 = "transport.socketx64.framed";  ///< msg/s

// Endpoints
inline constexpr const char* kRpcRawMedian = "endpoints.rpc64.raw.median";            ///< us
inline constexpr const char* kRpcRawP99 = "endpoints.rpc64.raw.p99";                  ///< us
inline constexpr const char* kRpcZmqMedian = "endpoints.rpc64.zmq.median";            ///< us
inline constexpr const char* kRpcSocketXMedian = "endpoints.rpc64.socketx.median";    ///< us
inline constexpr const char* kRpcVsSocketX = "endpoints.rpc64.median.vssocketx";      ///< us
inline constexpr const char* kRpcNotifiedMedian = "endpoints.rpc64.notified.median";  ///< us
inline constexpr const char* kRpcMedian = "endpoints.rpc64.median";                   ///< us
inline constexpr const char* kRpcMedianVsZmq = "endpoints.rpc64.median.vszmq";        ///< us
inline constexpr const char* kRpcP99 = "endpoints.rpc64.p99";                         ///< us
inline constexpr const char* kRpcCpu = "endpoints.rpc64.cpu";                         ///< us
inline constexpr const char* kRpcRawCpu = "endpoints.rpc64.raw.cpu";                  ///< us
inline constexpr const char* kRpcPoll0Median = "endpoints.rpc64.poll0.median";        ///< us
inline constexpr const char* kRpcPoll0Cpu = "endpoints.rpc64.poll0.cpu";              ///< us
inline constexpr const char* kRpcPoll200Median = "endpoints.rpc64.poll200.median";    ///< us
inline constexpr const char* kRpcPoll200Cpu = "endpoints.rpc64.poll200.cpu";          ///< us
inline constexpr const char* kMessages64 = "endpoints.messages64";                    ///< msg/s
inline constexpr const char* kMessages64VsRaw = "endpoints.messages64.vsraw";         ///< msg/s
inline constexpr const char* kMessages64Floor = "endpoints.messages64.floor";         ///< msg/s
inline constexpr const char* kMessages1000 = "endpoints.messages1000";                ///< msg/s
inline constexpr const char* kMessages1000VsRaw = "endpoints.messages1000.vsraw";     ///< msg/s
inline constexpr const char* kCallers = "endpoints.callers";                          ///< calls/s
inline constexpr const char* kCallersVsRaw = "endpoints.callers.vsraw";               ///< calls/s
inline constexpr const char* kCallersMedian = "endpoints.callers.median";             ///< us
inline constexpr const char* kCallersP99 = "endpoints.callers.p99";                   ///< us
inline constexpr const char* kCallersCpu = "endpoints.callers.cpu";  ///< us of the server thread
inline constexpr const char* kCallersRawCpu = "endpoints.callers.raw.cpu";        ///< us
inline constexpr const char* kCallersRaw = "endpoints.callers.raw";               ///< calls/s
inline constexpr const char* kCallersRawMedian = "endpoints.callers.raw.median";  ///< us
inline constexpr const char* kCallersRawP99 = "endpoints.callers.raw.p99";        ///< us
inline constexpr const char* kCallersZmq = "endpoints.callers.zmq";               ///< calls/s
inline constexpr const char* kCallersZmqMedian = "endpoints.callers.zmq.median";  ///< us
inline constexpr const char* kCallersZmqP99 = "endpoints.callers.zmq.p99";        ///< us
// A delivery is one message reaching one client: a message that reaches 100 clients counts 100
// times.
inline constexpr const char* kBroadcast100 = "endpoints.broadcast64.100";         ///< deliveries/s
inline constexpr const char* kBroadcast1000 = "endpoints.broadcast64.1000";       ///< deliveries/s
inline constexpr const char* kBigFrameRaw = "endpoints.bigframe.raw";             ///< MB/s
inline constexpr const char* kBigFrameEndpoints = "endpoints.bigframe";           ///< MB/s
inline constexpr const char* kBigFrameEndpointsVsRaw = "endpoints.bigframe.vsraw";      ///< MB/s
inline constexpr const char* kBigFrameEndpointsGivenUp = "endpoints.bigframe.givenup";  ///< MB/s
// MB/s
inline constexpr const char* kBigFrameEndpointsGivenUpVsRaw = "endpoints.bigframe.givenup.vsraw";
// ms of processor time per frame given up, the server's thread and the client's
inline constexpr const char* kBigFrameServerCpu = "endpoints.bigframe.givenup.cpu";
inline constexpr const char* kBigFrameClientCpu = "endpoints.bigframe.givenup.cpu.client";
// The 10000 in the text is the full-scale count and stays the same under --quick, where the row
// opens 200 connections. The key is also not what --rows matches: that option sees the row's name,
// endpoints.idle, so --rows=idle10000 does not select this figure's row.
inline constexpr const char* kIdlePeak = "endpoints.idle10000.peak";                  ///< MB
// Growth of the server's resident memory since just before it listened, divided by the
// connections: from 4,000,000 to 54,000,000 bytes over 10,000 connections gives 5 KB. Socket
// buffers held by the kernel are not part of resident memory.
inline constexpr const char* kIdlePerConnection = "endpoints.idle10000.each";         ///< KB
// Baseline of kHostileBusyMedian. It is taken when the idle connections are already open but
// before the broadcasting clients start, so the comparison shows the cost of the broadcasts and
// not of the connections.
inline constexpr const char* kHostileQuietMedian = "endpoints.hostile.quiet.median";  ///< us
// Baseline of kHostileBusyP99, from the same calls as the quiet median. They fill a third of the
// window, 1 s at full scale, and are timed once, whatever --runs says.
inline constexpr const char* kHostileQuietP99 = "endpoints.hostile.quiet.p99";        ///< us
// Calls made during the first two broadcast periods (200 ms) are thrown away, so this figure
// starts with the fan-out already under way.
inline constexpr const char* kHostileBusyMedian = "endpoints.hostile.busy.median";    ///< us
inline constexpr const char* kHostileBusyP99 = "endpoints.hostile.busy.p99";          ///< us
// Processor time of the server's thread divided by the messages it sent, less one reply per
// bystander call: 0.96 s over 480,000 deliveries gives 2 us. The time spent answering the
// bystander stays in the dividend, and the figure is 0 when no deliveries are left after the
// subtraction.
inline constexpr const char* kHostileDeliveryCost = "endpoints.hostile.delivery";     ///< us
// Processor time over elapsed time between two readings made on the server's own thread: 1.5 s
// used in 3 s gives 50. It covers one thread, so a value near 100 means that thread has no time to
// spare.
inline constexpr const char* kHostileServerBusy = "endpoints.hostile.busy";           ///< %
// Another key that begins a longer one, endpoints.churn.10000.
inline constexpr const char* kChurn100 = "endpoints.churn.100";      ///< connections/s
inline constexpr const char* kChurn10000 = "endpoints.churn.10000";  ///< connections/s

}  // namespace tolvern::bench::keys
