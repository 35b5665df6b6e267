// RedisLink's inside: two hiredis connections (commands, subscriptions) on the thread's
// io_context, shared by the files that do its four jobs:
//   redis_handshake.cpp      making a connection: resolving, connecting, AUTH, SELECT, PING
//   redis_commands.cpp       the commands in flight: sending, bounds, replies, losses
//   redis_subscriptions.cpp  the subscribed channels and the messages on them
//   redis_reconnect.cpp      a connection lost or stalled: dropping it, backoff, deadlines
// and redis_link.cpp, the link's state and the handlers it runs.
//
// hiredis calls back into these files from inside its own calls (replies, connect, disconnect,
// cleanup). Those callbacks only record what happened: the replies are copied, the handlers to
// run are queued. Once hiredis has returned, Settle() acts on what was recorded (a connection
// lost or come up) and Deliver() runs the host's handlers, so a handler may do anything,
// including destroying the link.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "redis_adapter.h"
#include "redis_link.h"

struct redisAsyncContext;
struct redisReply;

namespace tolvern::cluster {

struct RedisLink::Impl : std::enable_shared_from_this<Impl> {
  using Clock = std::chrono::steady_clock;
  enum class Role { Commands, Subscriptions, Reads };
  enum class Phase { Waiting, Resolving, Connecting, Up };

  /// A command sent and not yet answered, in the order of sending.
  struct Pending {
    ReplyHandler handler;
    std::size_t bytes = 0;
    Clock::time_point sent;
    bool handshake = false;  // the connection's own (handshake, probes): answered to nobody
    std::chrono::milliseconds grace{0};  // a blocking read's wait, beside the reply deadline
  };

  struct Connection {
    Connection(Impl* owner, Role role, asio::io_context& io)
        : owner(owner), role(role), retry(io), resolver(io) {}
    Impl* owner;
    Role role;
    Phase phase = Phase::Waiting;
    Clock::time_point phaseSince = Clock::now();
    redisAsyncContext* context = nullptr;
    std::shared_ptr<detail::RedisAdapter> adapter;
    asio::steady_timer retry;
    asio::ip::tcp::resolver resolver;
    std::chrono::milliseconds backoff{0};
    std::deque<Pending> pending;
    bool handshakeAnswered = false;   // the PING that ends the handshake was answered
    std::string failure;              // why the connection is to be dropped ("" to keep it)
    std::set<std::string> awaiting;   // subscriptions sent, not yet confirmed
    std::set<std::string> confirmed;  // subscriptions confirmed on this connection
    Clock::time_point lastProgress = Clock::now();  // bytes last moved on its socket
    bool probing = false;                           // subscriptions: a probe awaits its answer
    Clock::time_point probeSent;
    const char* Name() const {
      return role == Role::Commands        ? "commands"
             : role == Role::Subscriptions ? "subscriptions"
                                           : "reads";
    }
  };

  Impl(RedisLink* link, RedisUrl url, RedisLinkOptions options, bool withReads);

  /// The connections this link makes: commands, subscriptions, and reads where asked for.
  std::vector<Connection*> Connections();

  // redis_link.cpp: starting, closing, the state, the handlers.
  void Start();
  void Close();
  void UpdateState();
  void Queue(std::function<void()> fn);
  /// Runs the queued handlers. One that throws leaves the rest queued for a later turn.
  void Deliver();
  void PostDeliver();

  // redis_handshake.cpp
  void Connect(Connection& conn);
  void StartConnect(Connection& conn, const std::string& address);
  /// Sends one command of the connection's own (the handshake's), answered to nobody.
  void SendInternal(Connection& conn, const std::vector<std::string>& args);
  bool SendArgv(Connection& conn, const std::vector<std::string>& args);
  static void OnConnect(const redisAsyncContext* context, int status);
  static void OnDisconnect(const redisAsyncContext* context, int status);

  // redis_commands.cpp
  bool Send(Connection& conn, std::vector<std::vector<std::string>> batch, ReplyHandler handler,
            bool transaction, std::chrono::milliseconds grace = {});
  /// Whether `count` more commands of `bytes` in all fit the bounds (a first one always does).
  bool Fits(std::size_t count, std::size_t bytes) const;
  bool Refuse(ReplyHandler& handler, const std::string& why);
  std::string WhyNotReady() const;
  static void OnReply(redisAsyncContext* context, void* replyData, void*);
  void Received(Connection& conn, const redisReply* reply);
  void Lose(Pending& entry, const std::string& why);

  // redis_subscriptions.cpp
  void SendSubscription(Connection& conn, const std::vector<std::string>& args);
  static bool IsPush(const redisReply* reply);
  void Pushed(Connection& conn, const redisReply* reply);

  // redis_reconnect.cpp
  void Enter(Connection& conn, Phase phase);
  /// An attempt that did not come up, or a connection that went: wait, then try again.
  void Failed(Connection& conn, const std::string& why);
  /// Drops the connection (from outside hiredis) and forgets it at once.
  void Drop(Connection& conn, const std::string& why);
  /// Drops a connection that stopped answering in time, with a reset (see
  /// RedisAdapter::ResetOnClose).
  void TimedOut(Connection& conn, const std::string& why);
  /// Acts on what hiredis reported: a context it freed, a handshake that failed or finished.
  void Settle(Connection& conn);
  void ArmHousekeeping();
  void CheckDeadlines(Connection& conn);
  /// Probes `conn` when it has been idle for the probe interval.
  void Probe(Connection& conn, Clock::time_point now);
  /// Why the link is down without the connection's name: what StateChange is raised again for
  /// when it changes.
  static std::string Cause(const std::string& lastError);

  asio::io_context& io;
  RedisUrl url;
  std::string masked;
  RedisLinkOptions options;
  RedisLink* link;
  Connection commands;
  Connection subscriptions;
  Connection reads;
  bool withReads;
  // The link's own channel: probed on the subscription connection, and the round trip that
  // must come back before the link is up (a PUBLISH on the command connection heard there).
  std::string probeChannel;
  std::string roundTripToken;
  bool roundTripSent = false;
  bool roundTripDone = false;
  Clock::time_point roundTripAt;
  bool authenticationRefused = false;
  std::string raisedCause;  // the cause last raised with StateChange(false, ...)
  asio::steady_timer housekeeping;
  std::mt19937_64 random;
  std::map<std::string, MessageHandler> channels;
  std::deque<std::function<void()>> deliveries;
  bool up = false;
  bool closed = false;
  std::string lastError;
  std::size_t pendingBytes = 0;
  RedisLinkStatistics stats;
};

/// A reply that did not come: the command was not sent or its connection was lost.
RedisReply NoReply(std::string why);

}  // namespace tolvern::cluster
