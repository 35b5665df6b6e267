// The state behind CServerSocket and CClient, and the one door through which the server's files
// reach it. server_socket.cpp holds the endpoint, connection.cpp the connections, clients.cpp
// the registry and its sending.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "messages/frame_buffer.h"
#include "messages/frame_text.h"
#include "messages/message_wire.h"
#include "messages/read_pacing.h"
#include "server/address_list.h"
#include "server/inbound_queue.h"
#include "server/loop_link.h"
#include "tolvern/event_loop.h"
#include "tolvern/relay.h"
#include "tolvern/server_socket.h"
#include "tolvern/statistics.h"
#include "transport/send_queue.h"
#include "transport/socketx.h"
#include "transport/tls_context.h"

namespace tolvern {

class CClients;

namespace detail {

/// A relay's notice that a connection it was told of has left, taken while the endpoint walks
/// its connections and given once the walk is over: the relay is host code, which may release
/// connections (the node the walk stands on among them).
struct RelayLeave {
  std::shared_ptr<ServerRelay> relay;  // none: nothing to tell
  SharedText clientId;
  /// Tells the relay; what it throws is dropped (its listing expires the ID by itself).
  void Tell() const noexcept;
};

/// What a server endpoint shares with its connections (which a host may keep after the
/// endpoint is gone): the bounds they apply, what they hold together, the totals of those that
/// are gone, and the list of those alive.
struct ServerShared {
  using Connection = CClient::Impl;
  static constexpr int64_t kDefaultMaxPendingSize = int64_t{64} << 20;
  static constexpr int64_t kDefaultMaxTotalBufferSize = int64_t{1} << 30;
  static constexpr int64_t kDefaultMaxTotalQueueSize = int64_t{1} << 30;
  static constexpr int32_t kDefaultMaxConnections = 10000;
  static constexpr int64_t kDefaultMaxTotalPendingSize = int64_t{512} << 20;

  int64_t MaxPendingSize() const noexcept {
    return maxPendingSize > 0 ? maxPendingSize : kDefaultMaxPendingSize;
  }
  int64_t MaxTotalPendingSize() const noexcept {
    return maxTotalPendingSize > 0 ? maxTotalPendingSize : kDefaultMaxTotalPendingSize;
  }
  /// A connection stopped reading at the total pending bound: it reads again once the total is
  /// below half of it.
  void PausedAtTotal(const std::weak_ptr<CClient>& connection);
  /// Asks to resume the connections stopped at the total once it is below half the bound in
  /// force.
  void ArmTotalResume() noexcept;
  int64_t MaxTotalBufferSize() const noexcept {
    return maxTotalBufferSize > 0 ? maxTotalBufferSize : kDefaultMaxTotalBufferSize;
  }
  int64_t MaxTotalQueueSize() const noexcept {
    return maxTotalQueueSize > 0 ? maxTotalQueueSize : kDefaultMaxTotalQueueSize;
  }
  int32_t MaxConnections() const noexcept {
    return maxConnections > 0 ? maxConnections : kDefaultMaxConnections;
  }
  /// While the memory of all partial frames is past the total bound, closes the connection
  /// holding the largest one (one guarded pass).
  void EnforceTotalBufferSize() noexcept;
  /// While the memory of all unsent bytes is past the total bound, closes the connection with
  /// the largest unsent backlog (one guarded pass).
  void EnforceTotalQueueSize() noexcept;
  /// One pass of a total bound: while `over` holds, closes the connection with the largest
  /// `sizeOf`, counting each close in `closed` (connection.cpp tells how).
  void CloseLargestWhile(bool (*over)(const ServerShared&), int64_t (*sizeOf)(const CClient::Impl&),
                         int64_t ServerShared::*closed) noexcept;
  /// Closes every live connection and parts it from its endpoint (the endpoint closes, listens
  /// anew or goes; a host may still hold some of them). The relay hears of them after the walk.
  void DetachAll() noexcept;
  /// Takes every live connection out of its relay's listing; the notices are told afterwards.
  std::vector<RelayLeave> TakeRelayLeaves() noexcept;
  /// Calls fn(connection) for every connection of the endpoint alive now, also those a host
  /// took out of the registry. `fn` must run no host code (it may close connections, which
  /// stay alive and listed).
  template <class Fn>
  void ForEachConnection(Fn&& fn);
  /// Whether a connection from `peer` (its IPv4 address as text) may be admitted now; a refused
  /// one is counted.
  bool MayAdmit(const std::string& peer);
  /// A connection from `peer` holds a socket from now on, or no longer.
  void Admitted(const std::string& peer);
  void Left(const std::string& peer) noexcept;

  int64_t maxPendingSize = 0;       // 0 or less: the default
  int64_t maxTotalBufferSize = 0;   // 0 or less: the default
  int64_t maxTotalQueueSize = 0;    // 0 or less: the default
  int64_t maxTotalPendingSize = 0;  // 0 or less: the default
  int32_t maxConnections = 0;       // 0 or less: the default
  int32_t maxPerAddress = 0;        // 0 or less: no limit
  AddressList allowed;              // empty: every address
  std::chrono::milliseconds lingerTime = transport::kDefaultLingerTime;
  transport::KeepAliveTiming keepAlive;
  std::chrono::microseconds sendCoalescing{0};  // SetSendCoalescing
  /// The memory all connections' unsent bytes hold (shared frames once).
  std::shared_ptr<transport::QueueMemory> queued = std::make_shared<transport::QueueMemory>();
  int32_t open = 0;                                   // connections admitted that hold a socket
  std::unordered_map<std::string, int32_t> openFrom;  // of them, by the peer's address
  int64_t closedAtTotalQueueBound = 0;
  int64_t refusedAtLimit = 0;
  int64_t refusedByAddress = 0;
  int64_t shedBefore = 0;  // AcceptsShed of listening instances released
  int64_t foundDead = 0;
  /// A bound's pass in progress: a close it makes does not start another. `passes`, `steps`
  /// (connections looked at or closed) and `deepest` (nested entries) tell how the passes went.
  struct Passes {
    bool running = false;
    int depth = 0;
    int deepest = 0;
    int64_t passes = 0;
    int64_t steps = 0;
  } bounds;
  /// All connections' received messages waiting for RaiseMessages.
  std::shared_ptr<mglobal::PendingCount> pending = std::make_shared<mglobal::PendingCount>();
  int64_t held = 0;           // memory of all partial frames
  ConnectionStatistics gone;  // the counters of the connections that are gone, summed
  int64_t closedAtQueueBound = 0;
  int64_t closedAtBufferBound = 0;
  int64_t messagesOrphaned = 0;  // taken by RaiseMessages after their endpoint had gone
  /// The connections stopped at the total pending bound, to resume below half of it.
  std::shared_ptr<std::vector<std::weak_ptr<CClient>>> pausedAtTotal =
      std::make_shared<std::vector<std::weak_ptr<CClient>>>();
  CClient::Impl* live = nullptr;  // the connections alive, newest first
  int64_t liveConnections = 0;    // how many
  int64_t pacedFor = 0;           // liveConnections when all their reads were last sized
  /// The hubs this endpoint is joined to, while the relay lives (SetRelay).
  std::weak_ptr<ServerRelay> relay;
  /// TLS for the connections accepted from now on (nullptr: plain TCP), and how long their
  /// handshakes may take.
  std::shared_ptr<const transport::TlsContext> tls;
  std::chrono::milliseconds handshakeTimeout = transport::kDefaultHandshakeTimeout;
  int64_t tlsFailures = 0;
  std::string lastTlsFailure;
  /// Notes a TLS failure of one of the connections.
  void NoteTlsFailure(const std::string& reason);
};

}  // namespace detail

/// One accepted connection: its socket, its partial-frame buffer and its client ID.
struct CClient::Impl {
  /// `endpoint` owns the connection: its messages are raised on it, and it hears of them;
  /// `maxBufferSize` bounds a partial frame, `maxQueueSize` the unsent bytes (0 or less: the
  /// defaults); `shared` holds the endpoint's other bounds and totals.
  Impl(const std::shared_ptr<CServerSocket>& endpoint, int64_t maxBufferSize, int64_t maxQueueSize,
       std::shared_ptr<detail::ServerShared> shared);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void SetMaxBufferSize(int64_t bytes) noexcept;
  /// Applies at once: a connection whose backlog is already past the new bound is closed.
  void SetMaxQueueSize(int64_t bytes);
  void SetLingerTime(std::chrono::milliseconds time) noexcept;
  /// SendMessage of a piece of a frame given as up to three consecutive texts. False, with
  /// nothing queued, when the connection is not connected or the piece is empty.
  bool SendFramePiece(const detail::FrameSlice& piece);
  /// SendMessage of the piece [offset, offset + length) of a text shared with other
  /// connections; a piece after the `first` continues the message (the outgoing bound looks only
  /// at what was queued before the message).
  /// With `run`, the frame is a buffer that later writes continue (SocketX::WriteSharedRun).
  /// False, with nothing queued, when the connection is not connected.
  bool SendShared(const std::shared_ptr<const std::string>& frame, std::size_t offset,
                  std::size_t length, bool run, bool first);
  /// The Receive handler: queues every message the arrival completes, or stops reading while
  /// the connection's messages waiting for RaiseMessages are at the pending bound.
  void objClientSocket_Receive(int16_t code);
  /// The Close handler: the peer left or the connection broke; the endpoint is told.
  void objClientSocket_Close(int16_t code);
  /// The EndOfStream handler: the peer sends no more. The connection stays open for what is
  /// sent to it until the host has raised its messages and that has left (at most the linger
  /// time), then closes (SocketClientClose 0).
  void objClientSocket_EndOfStream();
  /// The host has raised every message of the connection that waited (RaiseMessages).
  void MessagesRaised();
  /// The Connect handler of a TLS connection: its handshake ended; the endpoint registers it,
  /// or counts the failure and lets it go.
  void objClientSocket_Connect(int16_t code);
  /// Tells the endpoint that the connection closed: it notes it for the sweep and raises
  /// SocketClientClose, or, while messages the connection sent still wait, has it raised after
  /// the last of them.
  /// `errorText` must not live in the connection (the handler may release it).
  void TellClosed(int16_t code, const std::string& errorText);
  /// Tells the endpoint, once, that this connection is no longer connected, so its next sweep
  /// looks at it, and tells the relay it has left.
  void NoteClosed();
  /// NoteClosed without the relay: no host code runs.
  void NoteClosedForSweep() noexcept;
  /// Announces the connection to the endpoint's relay, if any (it was registered).
  void JoinRelay();
  /// Tells the relay, once per JoinRelay, that the connection has closed or gone.
  void LeaveRelay() noexcept;
  /// LeaveRelay's notice, for the caller to tell once it no longer stands on this connection.
  detail::RelayLeave TakeRelayLeave() noexcept;
  /// The endpoint closes, listens anew or goes: the connection is closed with it and is no
  /// longer its (a host may still hold it).
  void Detach() noexcept;
  /// The endpoint while this connection is still one of its own, else nullptr.
  std::shared_ptr<CServerSocket> Endpoint() const;
  /// Closes the connection because it passed one of the endpoint's bounds, with `code`; the
  /// host hears of it through SocketClientClose, from the loop.
  void CloseAtBound(int16_t code) noexcept;
  /// Closes and releases the socket, keeping its counts.
  void CloseSocket();
  /// Counts the connection as holding a socket (SetMaxConnections), from its peer's address.
  void Admit();
  /// The connection holds its socket no longer: it leaves the count (once).
  void NoteLeft() noexcept;
  /// Closes a connection that is not admitted, before it is registered or raised: nobody hears
  /// of it.
  void Refuse() noexcept;
  /// Applies the endpoint's keep-alive setting to the socket.
  void ApplyKeepAlive();
  /// While paused, asks to resume below the low-water mark of the pending bound in force (the
  /// connection's own, or the endpoint's total).
  void ArmResume() noexcept;
  /// Reads again after a pause, unless a pending bound still holds it.
  void Resume();
  /// Sizes the next read by the messages the last ones completed and the pending room left.
  void PaceReads() noexcept;
  ConnectionStatistics Figures() const;

  std::unique_ptr<transport::SocketX> objClientSocket;
  FrameBuffer buffer;
  detail::SharedText clientId;          // shared with every message the connection queues
  std::weak_ptr<CServerSocket> server;  // the same endpoint, told of queued messages and closes
  std::weak_ptr<CClient> self;          // the connection, for work posted to the loop
  std::shared_ptr<detail::ServerShared> shared;
  std::shared_ptr<mglobal::PendingCount> pending;  // its messages waiting for RaiseMessages
  std::shared_ptr<mglobal::InboundSource> source;  // the same messages, in the thread's queue
  ConnectionStatistics counts;  // the counters the connection keeps itself (no id, no state)
  ReadPacing pacing;
  std::size_t heldCounted = 0;  // buffer.Memory() as counted in shared->held
  bool paused = false;          // reading stopped at a pending bound
  bool pausedAtTotal = false;   // ... at the endpoint's total, listed in shared->pausedAtTotal
  bool peerFinished = false;    // the peer's end of stream came: it sends no more
  Timer finishing;              // ends the wait after the peer's end of stream (linger time)
  int16_t closedAtBound = 0;
  bool notedClosed = false;                // NoteClosed has told the endpoint
  bool admitted = false;                   // counted in shared->open until NoteLeft
  std::string address;                     // the peer's, as admitted
  std::weak_ptr<ServerRelay> announcedTo;  // the relay JoinRelay told, until LeaveRelay
  bool announced = false;
  PeerIdentity peerIdentity;  // from the verified client certificate, once the handshake is done
  Impl* newer = nullptr;      // neighbours in shared->live
  Impl* older = nullptr;

 private:
  /// Reads what arrived and queues the messages it completes.
  void ReadArrival();
  /// True while one of the pending bounds holds the connection: its own, or the endpoint's
  /// total while it holds at least its share.
  bool MustWait() const noexcept;
  /// Stops reading until the host has drained the messages below the low-water mark.
  void Pause();
  /// After the peer's end of stream: closes once nothing of the connection waits to be raised
  /// or sent, or at once with `expired` (the linger time has passed), dropping what is unsent.
  void FinishAfterEnd(bool expired);
  /// Brings shared->held up to date after the buffer changed and applies the total bound.
  void NoteHeld() noexcept;
  /// Past the endpoint's total of unsent bytes, closes the largest backlogs (before a message is
  /// queued).
  void CheckTotalQueued() noexcept;
  /// Notes a failed write: the outgoing bound closes the connection with 10053.
  void NoteWriteFailure(const Error& e) noexcept;
  /// Releases the socket, keeping its counts.
  void ReleaseSocket() noexcept;
  void Unlink() noexcept;
  /// CloseAtBound's notice to the host, posted to the loop.
  void TellClosedFromLoop(int16_t code) noexcept;
};

template <class Fn>
void detail::ServerShared::ForEachConnection(Fn&& fn) {
  for (CClient::Impl* c = live; c; c = c->older) fn(*c);
}

/// The endpoint's listening socket, its registry and its settings.
struct CServerSocket::Impl {
  explicit Impl(CServerSocket& endpoint) : self(endpoint) {}

  void objServerSocket_Accept(transport::SocketX* source, int32_t handle, int16_t code);
  /// Registers the accepted connection `handle` of this thread's loop and raises SocketAccept
  /// (the Accept event's work, also for a connection another loop's listener handed over).
  void AcceptConnection(int32_t handle, int16_t code, const std::string& errorText);
  /// Listen's opening of `listener` as the group's member `link` asks.
  void ListenInGroup(detail::LoopLink& link, transport::SocketX& listener,
                     const std::string& address, int32_t port);
  /// Makes `relay` the one the connections are announced to (SetRelay without a group).
  void InstallRelay(std::weak_ptr<ServerRelay> relay);
  /// Registers a connection, raises SocketAccept for it and sweeps.
  void Admit(const std::shared_ptr<CClient>& client, int16_t code, const std::string& errorText);
  /// The TLS handshake of `connection` ended with `code` (0 done): it is admitted, or let go.
  void HandshakeEnded(const CClient* connection, int16_t code, const std::string& errorText);
  void objServerSocket_Done(transport::SocketX* source, int32_t operation, int16_t code);
  /// Releases the listening instance, keeping its count of connections shed.
  void ReleaseListener() noexcept;
  void Register(const std::shared_ptr<CClient>& client);
  /// Raises a message that a RaiseMessages of this endpoint took: through the endpoint whose
  /// connection received it, while that lives (otherwise it is dropped and counted here), then
  /// what its connection's host must hear once its last waiting message is raised.
  void RaiseTaken(mglobal::TakenMessage& taken);
  /// Relays the message (a broadcast) through this endpoint and raises it on this endpoint.
  void Dispatch(const std::shared_ptr<CMessage>& message);
  /// Nothing of `source` waits any more: tells the close it kept back, or the connection.
  void SourceDrained(mglobal::InboundSource& source);
  /// RaiseMessages found the thread's raises at their bound: SocketMSGQueued comes again once
  /// they unwind.
  void RaiseWhenUnwound();
  /// CServerSocket::SendMessage; with `owned` (the host's text, given up, which
  /// `szMessageText` is), a message longer than one packet is sent from that text, taken over,
  /// unless the hubs' relay still needs the text after the local send.
  void SendMessage(int32_t lMessageID, const std::string& szMessageText,
                   const std::string& szTargetClientID, std::string* owned);
  /// Hands a broadcast just relayed to this endpoint's clients to the relay, if any.
  void RelayAcross(const CMessage& message);
  /// Drops the messages of this endpoint's connections that wait in the thread's queue.
  /// Messages a RaiseMessages has already taken are still raised.
  void DropOwnMessages() noexcept;
  /// Empties the registry and closes all of the endpoint's connections (also those a host
  /// still holds), and leaves the endpoint without a registry. The collection object stays, so
  /// a reference a host took from GetAllClients() never dangles.
  void ReleaseRegistry() noexcept;
  /// A connection queued messages: SocketMSGQueued is raised from the loop, once per turn.
  void MessagesQueued();
  /// The sweep after an accept: removes the connections noted as closed since the last sweep
  /// (by key, at the cost of what it removes), or walks the whole registry when the host has
  /// changed the collection since (it may have added a closed connection or a null entry).
  void SweepAfterAccept(const std::shared_ptr<CClient>& accepted);
  /// The whole walk: every connection that is not connected, or null, goes. Returns how many.
  int32_t SweepAll();

  CServerSocket& self;
  /// The endpoint as its messages name it (set by Create): a message of this endpoint's
  /// connections is raised without a look-up.
  std::weak_ptr<CServerSocket> selfWeak;
  std::unique_ptr<transport::SocketX> objServerSocket;
  std::shared_ptr<CClients> objClients;  // the registry while listening, else absent
  std::shared_ptr<CClients> registry;    // the one registry object, made by the first Listen
  int64_t maxBufferSize = 0;
  int64_t maxQueueSize = 0;
  std::shared_ptr<detail::ServerShared> shared = std::make_shared<detail::ServerShared>();
  uint64_t generation = 0;  // counts Listen and CloseServerSocket calls
  /// The group of loops this endpoint is a member of (loops/), which is then its relay.
  std::weak_ptr<detail::LoopLink> loopLink;
  bool queuedRaisePosted = false;
  bool unwindAwaited = false;  // RaiseWhenUnwound waits
  // Client IDs of the connections noted as closed since the last sweep, and the collection's
  // change count as the last sweep or the endpoint's own change left it.
  std::vector<detail::SharedText> closedSinceSweep;
  uint64_t sweptChanges = 0;
  /// TLS connections accepted whose handshake is not done yet: not registered, not raised.
  std::unordered_map<const CClient*, std::shared_ptr<CClient>> handshaking;
};

namespace detail {

/// How the server's own files reach the state of its public classes.
struct ServerAccess {
  /// A new connection of `owner` with the endpoint's bounds.
  static std::shared_ptr<CClient> NewConnection(const std::shared_ptr<CServerSocket>& owner) {
    const CServerSocket::Impl& endpoint = *owner->impl_;
    std::shared_ptr<CClient> client(new CClient(std::make_unique<CClient::Impl>(
        owner, endpoint.maxBufferSize, endpoint.maxQueueSize, endpoint.shared)));
    client->impl_->self = client;
    client->impl_->source->connection = client;
    return client;
  }
  static CClient::Impl& Of(CClient& client) noexcept { return *client.impl_; }
  static CServerSocket::Impl& Of(CServerSocket& server) noexcept { return *server.impl_; }
};

/// The first of the hosts' message IDs: the library's own (1, the call request and reply, and 2
/// to 1000) and IDs of 0 or less are never relayed, so no client or hub can hand a client a call
/// reply.
inline constexpr int32_t kFirstHostMessageID = 1001;
/// The message ID of call requests and replies.
inline constexpr int32_t kRPCMessageID = 1;

/// Whether `client` is there and connected.
inline bool IsConnected(const std::shared_ptr<CClient>& client) {
  return client && client->GetSocketState() == transport::state::kConnected;
}

}  // namespace detail
}  // namespace tolvern
