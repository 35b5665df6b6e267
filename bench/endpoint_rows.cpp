// The endpoints end to end over loopback: RPC round trips, messages from a client to the server's
// host, broadcasts to many clients and one very large frame. Server and clients run on threads of
// their own, each with its own EventLoop, as separate hosts would.
//
// The server's host runs its loop one event at a time and calls RaiseMessages after each (see
// ServerHost): what a host does that wants every message raised as soon as it has arrived. A
// host that calls RaiseMessages from a timer instead adds up to the timer's period to each
// message's way in.
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_support.h"
#include "keys.h"
#include "measure.h"
#include "table.h"
#include "tolvern/tolvern.h"

namespace tolvern::bench {
namespace {

constexpr int32_t kMessageID = 1001;
constexpr std::size_t kBigFrameBytes = std::size_t{100} << 20;
constexpr std::size_t kFrameOverhead = 10;  // "<!", ID, flag, "!>"

// ---- RPC round trip ---------------------------------------------------------------------------

/// RPC round trips through the endpoints, timed in turns with a raw TCP ping-pong and ZeroMQ
/// REQ/REP of the same 64 bytes (MeasureRoundTripsTogether): the ratios compare figures taken
/// in the same stretch of time, which on a shared machine moves far less than figures taken a
/// minute apart.
/// A round trip timed with the processor time the calling thread spent in it.
struct TimedKind {
  std::function<void()> call;
  double cpuSeconds = 0;
  int64_t calls = 0;
  double CpuPerCallUs() const {
    return calls > 0 ? cpuSeconds / static_cast<double>(calls) * 1e6 : 0;
  }
};

std::function<void()> CountingCpu(TimedKind& kind) {
  return [&kind] {
    const double before = ThreadCpuSeconds();
    kind.call();
    kind.cpuSeconds += ThreadCpuSeconds() - before;
    ++kind.calls;
  };
}

void RpcRoundTrip(Table& table) {
  const auto answer = [](CServerSocket& server) {
    server.SocketRPCReceive = [&server](const std::shared_ptr<CRPC>& call) {
      call->SetReturnString(call->ParamValues()->Item(1));
      server.ReplyRPC(call);
    };
  };
  ServerHost host(answer);
  // Clients of the same host with the wait's polling phase at its default, off and at its most.
  const auto clients = ConnectClients(host.Port(), 3);
  clients[1]->SetRPCPollTime(std::chrono::microseconds(0));
  clients[2]->SetRPCPollTime(std::chrono::microseconds(200));
  // The same answer from a host that runs its loop and raises on SocketMSGQueued.
  ServerHost notified(answer, Serving::kNotification);
  const auto notifiedClients = ConnectClients(notified.Port(), 1);
  const std::string payload(64, 'p');
  std::shared_ptr<CDataSet> returned;
  const auto call = [&](CClientSocket& client) {
    return [&client, &payload, &returned] {
      if (client.RPC(7, 10, returned, payload) != payload)
        throw std::runtime_error("RPC returned another text");
    };
  };
  const auto raw = raw::PingPong(payload.size());
  const auto socketx = SocketXPingPong(payload.size());
  const auto zmq = ZmqReqRep(payload.size());
  enum { kRpc, kRaw, kSocketX, kNotified, kPoll0, kPoll200, kZmq };
  std::vector<TimedKind> kinds = {
      {call(*clients[0])},         {[&] { raw->RoundTrip(); }}, {[&] { socketx->RoundTrip(); }},
      {call(*notifiedClients[0])}, {call(*clients[1])},         {call(*clients[2])}};
  if (zmq) kinds.push_back({[&] { zmq->RoundTrip(); }});
  std::vector<std::function<void()>> timed;
  for (TimedKind& kind : kinds) timed.push_back(CountingCpu(kind));
  const std::vector<Latency> latencies = MeasureRoundTripsTogether(Scaled(20000, 200), timed);
  const Latency& rpc = latencies[kRpc];

  table.Add({"Endpoints", keys::kRpcRawMedian, "raw TCP ping-pong 64 B alongside, median",
             latencies[kRaw].median, "us", Better::kLower});
  table.Add({"Endpoints", keys::kRpcRawP99, "raw TCP ping-pong 64 B alongside, p99",
             latencies[kRaw].p99, "us", Better::kLower});
  table.Add({"Endpoints", keys::kRpcRawCpu, "raw TCP ping-pong 64 B alongside, CPU per call",
             kinds[kRaw].CpuPerCallUs(), "us", Better::kLower});
  // The transport's own round trip: what the endpoints add to it, and what it adds to TCP.
  table.Add({"Endpoints", keys::kRpcSocketXMedian, "SocketX ping-pong 64 B alongside, median",
             latencies[kSocketX].median, "us", Better::kLower, keys::kRpcRawMedian});
  if (zmq) {
    table.Add({"Endpoints", keys::kRpcZmqMedian, "ZeroMQ REQ/REP 64 B alongside, median",
               latencies[kZmq].median, "us", Better::kLower, keys::kRpcRawMedian});
  } else {
    table.Skip("Endpoints", "ZeroMQ REQ/REP 64 B alongside", "libzmq not found");
  }
  table.Add({"Endpoints", keys::kRpcMedian, "RPC round trip 64 B, median", rpc.median, "us",
             Better::kLower, keys::kRpcRawMedian, 1.3});
  table.Add({"Endpoints", keys::kRpcMedianVsZmq, "RPC round trip 64 B, median, vs ZeroMQ",
             rpc.median, "us", Better::kLower, keys::kRpcZmqMedian, 0.5});
  table.Add({"Endpoints", keys::kRpcP99, "RPC round trip 64 B, p99", rpc.p99, "us", Better::kLower,
             keys::kRpcRawP99});
  table.Add({"Endpoints", keys::kRpcCpu, "RPC round trip 64 B, CPU per call",
             kinds[kRpc].CpuPerCallUs(), "us", Better::kLower, keys::kRpcMedian});
  table.Add({"Endpoints", keys::kRpcVsSocketX, "RPC round trip 64 B, median, vs SocketX",
             rpc.median, "us", Better::kLower, keys::kRpcSocketXMedian});
  table.Add({"Endpoints", keys::kRpcNotifiedMedian,
             "RPC round trip 64 B, host raising on SocketMSGQueued, median",
             latencies[kNotified].median, "us", Better::kLower, keys::kRpcRawMedian});
  // The wait's polling phase: latency and the caller's processor time per call, off and at its
  // most, beside the default above.
  table.Add({"Endpoints", keys::kRpcPoll0Median, "RPC round trip 64 B, polling 0 us, median",
             latencies[kPoll0].median, "us", Better::kLower, keys::kRpcRawMedian});
  table.Add({"Endpoints", keys::kRpcPoll0Cpu, "RPC round trip 64 B, polling 0 us, CPU per call",
             kinds[kPoll0].CpuPerCallUs(), "us", Better::kLower, keys::kRpcPoll0Median});
  table.Add({"Endpoints", keys::kRpcPoll200Median, "RPC round trip 64 B, polling 200 us, median",
             latencies[kPoll200].median, "us", Better::kLower, keys::kRpcRawMedian});
  table.Add({"Endpoints", keys::kRpcPoll200Cpu, "RPC round trip 64 B, polling 200 us, CPU per call",
             kinds[kPoll200].CpuPerCallUs(), "us", Better::kLower, keys::kRpcPoll200Median});
}

// ---- Messages client to server ----------------------------------------------------------------

void Messages(Table& table) {
  const double small = MedianOfRuns([] { return MessagesToServer(64, Scaled(2000000, 5000)); });
  table.Add({"Endpoints", keys::kMessages64, "64 B messages client to server", small, "msg/s",
             Better::kHigher, keys::kZmqPushPull64, 2.5});
  table.Add({"Endpoints", keys::kMessages64VsRaw, "64 B messages client to server, vs raw TCP",
             small, "msg/s", Better::kHigher, keys::kRawBatched64});
  // The same figure against a fixed floor of 2 million messages a second through RaiseMessages.
  table.Add({"Endpoints", keys::kMessages64Floor, "64 B messages client to server, 2 M/s floor",
             small, "msg/s", Better::kHigher, "", 2e6});
  const double large = MedianOfRuns([] { return MessagesToServer(1000, Scaled(500000, 2000)); });
  table.Add({"Endpoints", keys::kMessages1000, "1,000 B messages client to server", large, "msg/s",
             Better::kHigher, keys::kZmqPushPull1000});
  table.Add({"Endpoints", keys::kMessages1000VsRaw, "1,000 B messages client to server, vs raw TCP",
             large, "msg/s", Better::kHigher, keys::kRawBatched1000});
}

// ---- Broadcast ----------------------------------------------------------------------------------

void Broadcast(Table& table) {
  table.Add({"Endpoints", keys::kBroadcast100, "Broadcast 64 B to 100 clients",
             MedianOfRuns([] { return BroadcastDeliveries(100, Scaled(20000, 100)); }),
             "deliveries/s", Better::kHigher, keys::kZmqPubSub100, 2.0});
  table.Add({"Endpoints", keys::kBroadcast1000, "Broadcast 64 B to 1,000 clients",
             MedianOfRuns([] { return BroadcastDeliveries(1000, Scaled(2000, 20)); }),
             "deliveries/s", Better::kHigher, keys::kZmqPubSub1000, 2.0});
}

// ---- A 100 MiB frame ------------------------------------------------------------------------

/// One message of 100 MiB (frame included) from a client endpoint to the server's host: the
/// client cuts it into packets of the default maximum packet size (1,000,000 bytes), the server
/// joins them and raises the message. MB/s from the call of SendMessage to SocketMSGReceive on
/// the server's host. Two forms of the call: the host's text passed as it is (SendMessage
/// copies it before it returns), and given up (SendMessage(id, std::move(text)): sent from the
/// text itself, as raw TCP sends from the caller's buffer; the copy given up is made before the
/// clock starts). Timed in turns with raw TCP carrying the same 100 MiB in 1 MB writes into
/// memory already mapped (raw::BigTransfer: from the first send to the last byte received), so
/// that the ratios compare figures from the same stretch of time. Beside them the processor time
/// the server's thread spends on a frame given up, which the machine's noise moves less.
void BigFrame(Table& table) {
  Arrival arrived;
  ServerHost host([&arrived](CServerSocket& server) {
    server.SocketMSGReceive = [a = &arrived](const std::shared_ptr<CMessage>& message) {
      if (message->Message().size() == kBigFrameBytes - kFrameOverhead) {
        a->Set(Clock::now());
      } else {
        a->Fail(std::make_exception_ptr(std::runtime_error("the 100 MiB frame came back cut")));
      }
    };
  });
  const auto clients = ConnectClients(host.Port(), 1);
  CClientSocket& client = *clients.front();
  bool sent = false;
  client.SocketSend = [&sent](int16_t, const std::string&) { sent = true; };
  const std::string text(kBigFrameBytes - kFrameOverhead, 'b');
  double clientCpu = 0;  // of the last run, from its call of SendMessage to the arrival
  const auto once = [&](bool giveUp) {
    std::string given = giveUp ? text : std::string();
    arrived.Reset();
    sent = false;
    const double cpuBefore = ThreadCpuSeconds();
    const auto start = Clock::now();
    if (giveUp) {
      client.SendMessage(kMessageID, std::move(given));
    } else {
      client.SendMessage(kMessageID, text);
    }
    PumpUntil([&] { return sent; });
    const auto end = arrived.Wait();
    clientCpu = ThreadCpuSeconds() - cpuBefore;
    return MegabytesPerSecond(static_cast<double>(kBigFrameBytes),
                              std::chrono::duration<double>(end - start).count());
  };
  std::string into(kBigFrameBytes, '\0');  // mapped before the raw runs
  const auto rawOnce = [&] { return raw::BigTransfer(text.data(), into.data(), text.size()); };
  std::vector<double> raws;
  std::vector<double> copied;
  std::vector<double> moved;
  std::vector<double> movedCpu;        // the server thread's processor time per frame given up, ms
  std::vector<double> movedClientCpu;  // the client's thread's
  (void)rawOnce();                     // warm-up
  (void)once(false);
  (void)once(true);
  (void)MedianOfRuns(
      [&] {
        raws.push_back(rawOnce());
        copied.push_back(once(false));
        const double before = host.CpuSeconds();
        moved.push_back(once(true));
        movedCpu.push_back((host.CpuSeconds() - before) * 1e3);
        movedClientCpu.push_back(clientCpu * 1e3);
        return 0.0;
      },
      false);
  host.Stop();
  const double rate = Median(copied);
  const double movedRate = Median(moved);
  table.Add({"Endpoints", keys::kBigFrameRaw, "raw TCP 100 MiB in 1 MB writes alongside",
             Median(raws), "MB/s", Better::kHigher, keys::kRawBig});
  table.Add({"Endpoints", keys::kBigFrameEndpoints, "100 MiB frame through the endpoints", rate,
             "MB/s", Better::kHigher, keys::kMemcpy});
  table.Add({"Endpoints", keys::kBigFrameEndpointsVsRaw,
             "100 MiB frame through the endpoints, vs raw TCP", rate, "MB/s", Better::kHigher,
             keys::kBigFrameRaw});
  table.Add({"Endpoints", keys::kBigFrameEndpointsGivenUp,
             "100 MiB frame through the endpoints, text given up", movedRate, "MB/s",
             Better::kHigher, keys::kMemcpy});
  table.Add({"Endpoints", keys::kBigFrameEndpointsGivenUpVsRaw,
             "100 MiB frame through the endpoints, text given up, vs raw TCP", movedRate, "MB/s",
             Better::kHigher, keys::kBigFrameRaw, 0.8});
  table.Add({"Endpoints", keys::kBigFrameServerCpu,
             "100 MiB frame, text given up, server thread's CPU per frame", Median(movedCpu), "ms",
             Better::kLower});
  table.Add({"Endpoints", keys::kBigFrameClientCpu,
             "100 MiB frame, text given up, client thread's CPU per frame", Median(movedClientCpu),
             "ms", Better::kLower});
}

}  // namespace

TOLVERN_BENCH_ROW(400, "endpoints.rpc", RpcRoundTrip);
TOLVERN_BENCH_ROW(410, "endpoints.messages", Messages);
TOLVERN_BENCH_ROW(420, "endpoints.broadcast", Broadcast);
TOLVERN_BENCH_ROW(430, "endpoints.bigframe", BigFrame);

}  // namespace tolvern::bench
