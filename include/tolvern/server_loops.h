/// @file
/// One server on several loops: a host that wants more than one core runs N threads, each with
/// its own EventLoop and server endpoint on the same address and port, joined into one server by
/// an in-process relay (the relay seam of tolvern/relay.h, which the Redis cluster uses too).
///
/// @code
///   tolvern::ServerLoops loops(4);
///   loops.Start("0.0.0.0", 1678, [](const std::shared_ptr<tolvern::CServerSocket>& server,
///                                   int32_t loop) {
///     // on loop `loop`'s thread, before it listens: the host's handlers, as for one endpoint
///     server->SocketRPCReceive = [s = server.get()](const std::shared_ptr<tolvern::CRPC>& c) {
///       c->SetReturnString("ok");
///       s->ReplyRPC(c);
///     };
///   });
///   ...                  // every loop serves its own connections; broadcasts reach them all
///   loops.Stop();        // closes the endpoints and joins the threads
/// @endcode
///
/// What the loops share:
/// - A broadcast (a client's, relayed, or the host's SendMessage with a blank target on any
///   loop) reaches every connected client of every loop once, never its sender.
/// - A targeted send (SendMessage with a client ID, SendMessageObject, DeliverRelayedMessage)
///   reaches the client on whichever loop holds it. Call requests and replies stay on the loop
///   whose connection they arrived on: each loop's host answers its own calls.
/// - The listing (ListClients) spans the loops; each loop's GetAllClients() holds its own.
/// - Connections come in through one port. On Linux every loop listens itself and the system
///   spreads the connections (SO_REUSEPORT; the first loop checks that nothing else holds the
///   port); elsewhere the first loop to listen accepts for all and hands each connection to the
///   loops in turn.
/// Nothing is locked on any loop's way of a message: what one loop hands another goes through a
/// lock-free queue of the receiving loop, with one wake-up of that loop per batch however many
/// came meanwhile. Delivery between loops keeps each loop's order; a client that joined another
/// loop a moment ago may not be known yet to a targeted send (it is then counted as unknown).
/// Each endpoint keeps its own bounds and statistics (set them in the setup, per loop); the
/// statistics here add them up. What waits in one loop's queue is bounded too
/// (LoopGroup::SetMaxQueueSize): past the bound, what the other loops hand it is dropped and
/// counted, as a loop whose host does not run its loop would otherwise grow without end.
///
/// With a Redis cluster (tolvern::cluster): give one loop's endpoint the cluster relay (in its
/// setup, or later on its thread). The group then is one hub: what the loops broadcast reaches
/// the other hubs through that loop, what the other hubs send reaches every loop's clients, and
/// that hub announces every loop's clients. One loop only: a relay on several loops' endpoints
/// would send each broadcast to the other hubs once per such loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tolvern/event_loop.h"
#include "tolvern/export.h"
#include "tolvern/statistics.h"

namespace tolvern {

class CServerSocket;

namespace detail {
struct LoopGroupShared;
class LoopMemberImpl;
struct ServerLoopsImpl;
}  // namespace detail

/// How the loops of a group take the connections that come in on their port.
enum class LoopAccepting : int32_t {
  kAuto = 0,        ///< kSharedPort where the system spreads connections (Linux), else kOneAcceptor
  kSharedPort = 1,  ///< every loop listens itself, the port shared (SO_REUSEPORT); Linux only
  kOneAcceptor = 2,  ///< the first loop to listen accepts for all and hands the loops their
                     ///< connections in turn (itself included). While that loop's endpoint is
                     ///< closed or its thread has ended, no new connection comes in.
};

/// A client of the group: its client ID and the loop that holds it.
struct LoopClient {
  std::string id;     ///< the client ID
  int32_t loop = -1;  ///< the number of the loop that holds it
};

/// What one loop's member of the group has handed the other loops and taken from them.
struct LoopRelayStatistics {
  int32_t loop = -1;             ///< the loop's number in its group
  bool running = false;          ///< false for a loop that has ended or did not answer in time
  int64_t broadcastsOut = 0;     ///< broadcasts of this loop handed to the other loops
  int64_t broadcastsIn = 0;      ///< other loops' broadcasts sent to this loop's clients
  int64_t deliveriesIn = 0;      ///< their deliveries here (broadcasts x clients)
  int64_t messagesOut = 0;       ///< targeted sends handed to the loop that holds the client
  int64_t messagesIn = 0;        ///< targeted sends of other loops sent to a client here
  int64_t undeliverable = 0;     ///< targeted sends of other loops whose client had gone from here
  int64_t targetsUnknown = 0;    ///< targeted sends to an ID that no loop (and no hub) holds
  int64_t targetsAmbiguous = 0;  ///< targeted sends to an ID that two loops hold: dropped
  int64_t dropped = 0;  ///< not handed to another loop: its queue was past the bound, or it ended
  int64_t connectionsIn = 0;   ///< connections another loop's listener handed to this loop
  int64_t connectionsOut = 0;  ///< connections this loop's listener handed to other loops
  int64_t queuedBytes = 0;     ///< what waits in this loop's queue now, by its cost in memory
  int32_t clients = 0;         ///< this loop's clients now
  int32_t groupClients = 0;    ///< the clients of every loop, as this loop knows them now
};

/// One endpoint's place in a group (LoopGroup::Join). Move-only; leaving the group (Leave, or
/// destruction) belongs on the endpoint's thread, where every other call belongs too.
class TOLVERN_API LoopMember {
 public:
  /// A member of no group.
  LoopMember() noexcept;
  /// Takes over `other`'s place, leaving `other` in no group.
  LoopMember(LoopMember&& other) noexcept;
  /// Leaves the group held so far, then takes over `other`.
  LoopMember& operator=(LoopMember&& other) noexcept;
  LoopMember(const LoopMember&) = delete;
  LoopMember& operator=(const LoopMember&) = delete;
  /// Leaves the group.
  ~LoopMember();

  /// Parts the endpoint from the group: the other loops forget its clients, its endpoint goes
  /// on alone (with the relay SetRelay gave it, if any). Nothing happens when it is in none.
  void Leave() noexcept;
  /// Whether the member is still in its group.
  bool Active() const noexcept;
  /// The loop's number in its group (-1 when in none).
  int32_t Index() const noexcept;
  /// Every client of the group as this loop knows them now: its own and the other loops'.
  std::vector<LoopClient> ListClients() const;
  /// What the member has moved; `running` is false when it is in no group.
  LoopRelayStatistics GetStatistics() const;

 private:
  friend class LoopGroup;
  explicit LoopMember(std::shared_ptr<detail::LoopMemberImpl> impl) noexcept;
  std::shared_ptr<detail::LoopMemberImpl> impl_;
};

/// The in-process relay that joins server endpoints on several threads into one server: the
/// pieces for hosts that run their threads themselves (ServerLoops does it for them). Made with
/// Create() on any thread and shared with the loops' threads; each thread joins its endpoint.
///
///   auto group = tolvern::LoopGroup::Create();
///   // on each loop's thread:
///   auto server = tolvern::CServerSocket::Create();
///   tolvern::LoopMember member = group->Join(server);  // before Listen
///   server->Listen("0.0.0.0", 1678);                    // the same address and port on all
///   tolvern::EventLoop::Current().Run();                // until the host stops it
///   member.Leave();                                     // on this thread
class TOLVERN_API LoopGroup {
 public:
  /// A new group, with none in it yet. `accepting` says how its loops take connections; kAuto
  /// picks the way this system supports. Raises 5 for kSharedPort where the system does not
  /// spread connections among listeners that share a port.
  static std::shared_ptr<LoopGroup> Create(LoopAccepting accepting = LoopAccepting::kAuto);
  ~LoopGroup();
  LoopGroup(const LoopGroup&) = delete;
  LoopGroup& operator=(const LoopGroup&) = delete;

  /// Joins `server`, an endpoint of the calling thread, to the group, on this thread's loop;
  /// call it before the endpoint's Listen, which then listens as one of the group's loops: on
  /// the group's address and port only (Listen raises 5 for another while a loop of the group
  /// listens), sharing the port (10048 when something outside the group holds it). The group
  /// becomes the endpoint's relay; SetRelay on it joins the whole group to other hubs through
  /// this endpoint. Raises 91 for an absent endpoint, 5 for one that is in a group already or
  /// listening already.
  LoopMember Join(const std::shared_ptr<CServerSocket>& server);
  /// The loops in the group now.
  int32_t Loops() const;
  /// How the loops take connections (kSharedPort or kOneAcceptor once decided).
  LoopAccepting Accepting() const noexcept;
  /// The bound on what waits in each loop's queue for it, by cost in memory (the texts and a
  /// fixed cost per item; 0 or less: 256 MiB), so the queues of a group of N loops hold at most
  /// N times it in all. Past it, what another loop would hand that loop is dropped and counted
  /// (LoopRelayStatistics::dropped). Callable from any thread.
  void SetMaxQueueSize(int64_t bytes) noexcept;

 private:
  friend struct detail::ServerLoopsImpl;
  explicit LoopGroup(LoopAccepting accepting);
  /// Join as loop number `index`.
  LoopMember JoinAs(const std::shared_ptr<CServerSocket>& server, int32_t index);
  std::shared_ptr<detail::LoopGroupShared> shared_;
};

/// Every loop's figures at one moment (ServerLoops::GetStatistics).
struct ServerLoopsStatistics {
  /// Every loop's endpoint summed (counters, bytes held now, paused connections), with every
  /// loop's connections in `connections`, loop by loop.
  Statistics total;
  /// Each loop's endpoint, by loop number (all zero for a loop that has ended or did not answer
  /// in time).
  std::vector<Statistics> loops;
  /// Each loop's part of the relay between the loops, by loop number.
  std::vector<LoopRelayStatistics> relays;
};

/// A server on `loops` threads: each runs its own EventLoop and server endpoint, all listening
/// on one address and port and joined by a LoopGroup. The host's setup runs on each loop's
/// thread and sets that endpoint's handlers and bounds, as for a server on one thread; the
/// handlers then run on that thread. Unless the setup sets SocketMSGQueued, each loop raises its
/// messages as they arrive (SocketMSGQueued calls RaiseMessages); a host that raises them itself
/// (from a timer of its setup) sets SocketMSGQueued to a function that does nothing.
///
/// An exception that escapes a loop's handlers (or its setup) ends that loop: its endpoint
/// closes, its clients leave the listing, the other loops go on. Failure() tells why a loop has
/// ended. Every call of this class belongs on one thread of the host (not a loop's); the loops
/// themselves are reached through Handle().
class TOLVERN_API ServerLoops {
 public:
  /// What runs on each loop's thread: its endpoint and its number, 0 to Loops() - 1.
  using Setup = std::function<void(const std::shared_ptr<CServerSocket>& server, int32_t loop)>;

  /// A server of `loops` loops (1 to 1024; 5 otherwise), not started. `accepting` as for
  /// LoopGroup::Create (5 for kSharedPort where it is not supported).
  explicit ServerLoops(int32_t loops, LoopAccepting accepting = LoopAccepting::kAuto);
  /// Stops the loops and joins their threads (as Stop, without raising anything).
  ~ServerLoops();
  ServerLoops(const ServerLoops&) = delete;
  ServerLoops& operator=(const ServerLoops&) = delete;

  /// Starts the threads: on each, makes its endpoint, calls `setup`, and listens on `address`
  /// and `port` as CServerSocket::Listen does (a blank address: this computer's own; a port of 0
  /// or less: 1678). Returns once every loop listens. When a loop cannot (the port is taken:
  /// 10048; a setup that throws), the others are stopped too and that loop's exception is
  /// raised here. `teardown`, if given, runs on each loop's thread as its loop ends, before its
  /// endpoint closes. Raises 5 when started already.
  void Start(const std::string& address, int32_t port, Setup setup, Setup teardown = {});
  /// Stops every loop: each closes its endpoint (its connections and listener) and its thread
  /// ends; returns once all have. Then it may be started again. Nothing happens when not started.
  void Stop() noexcept;
  /// Waits until every loop has ended (they end by Stop from another thread, Handle(i).Stop(),
  /// or an exception), then cleans up as Stop does.
  void Wait();

  /// The number of loops.
  int32_t Loops() const noexcept;
  /// Whether loop `loop` runs (false for a number out of range).
  bool Running(int32_t loop) const;
  /// Why loop `loop` ended: the exception that ended it, or nullptr (also while it runs).
  std::exception_ptr Failure(int32_t loop) const;
  /// The handle of loop `loop`'s EventLoop, through which the host posts work to that loop
  /// (a handle on no loop before Start or for a number out of range).
  LoopHandle Handle(int32_t loop) const;
  /// Runs `fn` on loop `loop`'s thread with its endpoint and waits for it: true when it ran.
  /// False when the loop does not run, or had not begun it within `timeout` (it then never
  /// does; once begun, it is waited for). What `fn` throws is raised here.
  bool RunOn(int32_t loop, const std::function<void(const std::shared_ptr<CServerSocket>&)>& fn,
             std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// Every loop's figures, each read on its own thread; a loop that does not answer within
  /// `timeout` reads as not running.
  ServerLoopsStatistics GetStatistics(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  /// Every client of the server and its loop, as the first running loop knows them (empty when
  /// none answers within `timeout`).
  std::vector<LoopClient> ListClients(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  /// The group that joins the loops.
  std::shared_ptr<LoopGroup> Group() const;

 private:
  std::shared_ptr<detail::ServerLoopsImpl> impl_;
};

}  // namespace tolvern
