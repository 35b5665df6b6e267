// RedisLink: two hiredis connections (commands, subscriptions) on the thread's io_context.
//
// hiredis calls back into this file from inside its own calls (replies, connect, disconnect,
// cleanup). Those callbacks only record what happened: the replies are copied, the handlers to
// run are queued. Once hiredis has returned, Settle() acts on what was recorded (a connection
// lost or come up) and Deliver() runs the host's handlers, so a handler may do anything,
// including destroying the link.
#include "tolvern/cluster/redis_link.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cctype>
#include <chrono>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "redis_adapter.h"
#include "tolvern/error.h"
#include "tolvern/event_loop.h"
#include "tolvern/event_loop_asio.h"

namespace tolvern::cluster {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often CheckDeadlines runs, so a timeout is noticed up to about 200 ms late: with a
// connectTimeout of 1000 ms, an attempt is given up after roughly 1000 to 1200 ms while the loop
// is not held up.
constexpr milliseconds kHousekeeping{200};
constexpr std::size_t kCommandOverhead = 16;  // a command's framing beside its words

// A deep copy, nested arrays by recursion: hiredis frees its reply once the callback returns,
// while the handler runs later, from Deliver.
RedisReply CopyReply(const redisReply* reply) {
  RedisReply out;
  switch (reply->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::String;
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::Status;
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::Type::Error;
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::Integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::Array;
      break;
    // Takes nil and any type without a case above; text, integer and elements are still copied
    // below.
    default:
      out.type = RedisReply::Type::Nil;
      break;
  }
  // Copied by length, so a value with zero bytes inside stays whole. str is null for replies
  // without text, such as integers.
  if (reply->str != nullptr) out.text.assign(reply->str, reply->len);
  out.integer = reply->integer;
  out.elements.reserve(reply->elements);
  for (std::size_t i = 0; i < reply->elements; ++i)
    out.elements.push_back(CopyReply(reply->element[i]));
  return out;
}

// Type None marks an answer made up here, with the reason in text, and keeps it apart from Nil,
// which Redis itself sends.
RedisReply NoReply(std::string why) {
  RedisReply out;
  out.type = RedisReply::Type::None;
  out.text = std::move(why);
  return out;
}

std::string Upper(const std::string& word) {
  std::string out = word;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

/// Refuses commands that would change what the connection's replies mean for the commands
/// behind them (subscribed mode, a transaction left open, no replies, another protocol).
void CheckCommand(const std::vector<std::string>& args) {
  if (args.empty()) throw Error(errc::kInvalidCall, "RedisLink", "The command is empty");
  static const std::set<std::string> refused = {
      "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "UNSUBSCRIBE", "PUNSUBSCRIBE", "SUNSUBSCRIBE",
      "MONITOR",   "QUIT",       "RESET",      "MULTI",       "EXEC",         "DISCARD",
      "WATCH",     "UNWATCH",    "SELECT",     "HELLO"};
  // Redis takes command names in any case, so "multi" has to be refused just as "MULTI" is.
  const std::string name = Upper(args[0]);
  if (refused.count(name) != 0 ||
      (name == "CLIENT" && args.size() > 1 && Upper(args[1]) == "REPLY"))
    throw Error(errc::kInvalidCall, "RedisLink",
                "The command " + name +
                    " cannot be sent with Command (use Subscribe, "
                    "Transaction or the URL's database)");
}

// An estimate for the bound on waiting bytes: {"GET", "key"} counts 16 + (3 + 16) + (3 + 16) = 54.
// The same sum is added on sending and taken off again when the command is answered or lost.
std::size_t CommandBytes(const std::vector<std::string>& args) {
  std::size_t bytes = kCommandOverhead;
  for (const auto& arg : args) bytes += arg.size() + kCommandOverhead;
  return bytes;
}

}  // namespace

// Held by shared_ptr so that timers, lookups and posted work can keep a weak pointer: after the
// link is gone they either fail to lock it or see `closed` and stop. Both connections run the same
// state machine and differ only by role.
struct RedisLink::Impl : std::enable_shared_from_this<Impl> {
  enum class Role { Commands, Subscriptions };
  // Waiting for the retry timer, then Resolving (skipped for a literal address), Connecting until
  // the handshake and the subscriptions are answered, then Up. Failed leads back to Waiting.
  enum class Phase { Waiting, Resolving, Connecting, Up };

  /// A command sent and not yet answered, in the order of sending.
  struct Pending {
    // May be empty; in a transaction only the EXEC entry carries the handler, so the replies to
    // MULTI and the queued commands are just counted.
    ReplyHandler handler;
    std::size_t bytes = 0;
    Clock::time_point sent;
    bool handshake = false;  // AUTH, SELECT, PING of the connection's own start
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
    // The upper bound of the next wait: doubled by each failure up to backoffMax, and back to
    // backoffMin once the connection is Up.
    milliseconds backoff{0};
    // Must match the order in which hiredis was given the commands, since a reply is paired with
    // the front entry. SUBSCRIBE and UNSUBSCRIBE get no entry: their answers arrive as pushes, one
    // for each channel.
    std::deque<Pending> pending;
    bool handshakeAnswered = false;   // the PING that ends the handshake was answered
    std::string failure;              // why the connection is to be dropped ("" to keep it)
    std::set<std::string> awaiting;   // subscriptions sent, not yet confirmed
    std::set<std::string> confirmed;  // subscriptions confirmed on this connection
    const char* Name() const { return role == Role::Commands ? "commands" : "subscriptions"; }
  };

  Impl(RedisLink* link, RedisUrl url, RedisLinkOptions options)
      : io(AsioContext(EventLoop::Current())),
        url(std::move(url)),
        masked(this->url.Masked()),
        options(options),
        link(link),
        commands(this, Role::Commands, io),
        subscriptions(this, Role::Subscriptions, io),
        housekeeping(io),
        random(std::random_device{}()) {
    // Keeps 0 < backoffMin <= backoffMax, which the random pick and the doubling in Failed rely
    // on. With a minimum of 0 and a maximum of 50 ms, both become 100 ms.
    if (this->options.backoffMin <= milliseconds(0)) this->options.backoffMin = milliseconds(100);
    if (this->options.backoffMax < this->options.backoffMin)
      this->options.backoffMax = this->options.backoffMin;
    commands.backoff = subscriptions.backoff = this->options.backoffMin;
  }

  // Not part of the constructor, because Connect and ArmHousekeeping call shared_from_this, which
  // needs a shared_ptr that already owns this object.
  void Start() {
    Connect(commands);
    Connect(subscriptions);
    ArmHousekeeping();
    Settle(commands);
    Settle(subscriptions);
  }

  // --- connecting -------------------------------------------------------------------------

  void Connect(Connection& conn) {
    conn.failure.clear();
    std::error_code error;
    // hiredis would look a host name up with a blocking call, so it is only ever given a numeric
    // address.
    const asio::ip::address address = asio::ip::make_address(url.host, error);
    if (!error) {
      StartConnect(conn, address.to_string());
      return;
    }
    // A name: asked of the resolver, which answers on the loop.
    Enter(conn, Phase::Resolving);
    // The lambda may hold `conn` by reference because it is a member of the Impl that the locked
    // weak pointer keeps alive.
    std::weak_ptr<Impl> weak = shared_from_this();
    conn.resolver.async_resolve(
        url.host, std::to_string(url.port),
        [weak, &conn](const std::error_code& failed,
                      const asio::ip::tcp::resolver::results_type& found) {
          auto self = weak.lock();
          if (!self || self->closed || failed == asio::error::operation_aborted) return;
          // Cancelling cannot recall a completion that is already queued, so a result may still
          // come after CheckDeadlines has given the lookup up and started the wait for a retry.
          if (conn.phase != Phase::Resolving) return;  // given up on meanwhile
          if (failed || found.empty()) {
            self->Failed(conn, "cannot resolve " + self->url.host +
                                   (failed ? ": " + failed.message() : std::string()));
          } else {
            self->StartConnect(conn, found.begin()->endpoint().address().to_string());
          }
          self->Settle(conn);
          self->Deliver();
        });
  }

  // Until conn.context is set, this function owns the context and frees it on each early exit.
  // Those exits go through Failed, which also plans the next attempt.
  void StartConnect(Connection& conn, const std::string& address) {
    redisAsyncContext* context = redisAsyncConnect(address.c_str(), url.port);
    if (context == nullptr) return Failed(conn, "cannot make a connection (out of memory)");
    if (context->err != 0) {
      // Copied before the free below, since errstr lives inside the context.
      std::string why = context->errstr != nullptr ? context->errstr : "cannot connect";
      redisAsyncFree(context);
      return Failed(conn, why);
    }
    std::weak_ptr<Impl> weak = shared_from_this();
    Connection* target = &conn;
    // Runs when hiredis has returned. Settle goes first so that the handlers run by Deliver see
    // the connection's new state.
    auto adapter = detail::RedisAdapter::Attach(context, io, [weak, target] {
      if (auto self = weak.lock()) {
        self->Settle(*target);
        self->Deliver();
      }
    });
    if (!adapter) {
      redisAsyncFree(context);
      return Failed(conn, "cannot watch the connection's socket");
    }
    // The callbacks find their Connection through this pointer, so it has to be set before any of
    // them can run.
    context->data = &conn;
    conn.context = context;
    conn.adapter = std::move(adapter);
    conn.handshakeAnswered = false;
    conn.awaiting.clear();
    conn.confirmed.clear();
    Enter(conn, Phase::Connecting);
    redisEnableKeepAlive(&context->c);
    // Setting this callback makes hiredis ask for a write event, by which it learns that the
    // connect has finished. The adapter's hooks must therefore be attached already.
    redisAsyncSetConnectCallback(context, &Impl::OnConnect);
    redisAsyncSetDisconnectCallback(context, &Impl::OnDisconnect);

    // The handshake, sent as soon as the connection is made: AUTH, SELECT, then a PING whose
    // answer says that everything before it was taken.
    if (!url.password.empty()) {
      if (url.user.empty())
        SendInternal(conn, {"AUTH", url.password});
      else
        SendInternal(conn, {"AUTH", url.user, url.password});
    }
    // Redis channels do not belong to a numbered database, so the subscriptions connection needs
    // no SELECT.
    if (conn.role == Role::Commands && url.db != 0)
      SendInternal(conn, {"SELECT", std::to_string(url.db)});
    SendInternal(conn, {"PING"});
    // `channels` outlives the connections: a new one subscribes again to all that the host wants,
    // with one command, and is not Up until each channel is confirmed.
    if (conn.role == Role::Subscriptions && !channels.empty()) {
      std::vector<std::string> subscribe{"SUBSCRIBE"};
      for (const auto& entry : channels) subscribe.push_back(entry.first);
      SendSubscription(conn, subscribe);
    }
  }

  void SendInternal(Connection& conn, const std::vector<std::string>& args) {
    // An entry for a command that hiredis did not take would shift the pairing of all later
    // replies by one.
    if (!SendArgv(conn, args)) return;
    Pending entry;
    entry.sent = Clock::now();
    entry.handshake = true;
    conn.pending.push_back(std::move(entry));
  }

  void SendSubscription(Connection& conn, const std::vector<std::string>& args) {
    if (!SendArgv(conn, args)) return;
    const bool subscribe = args[0] == "SUBSCRIBE";
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (subscribe) {
        conn.awaiting.insert(args[i]);
      } else {
        // Forgotten at once, without waiting for Redis to confirm, so a channel no longer wanted
        // cannot hold the connection back from Up.
        conn.awaiting.erase(args[i]);
        conn.confirmed.erase(args[i]);
      }
    }
  }

  // hiredis formats the command into its own buffer during the call, so the pointers into `args`
  // need to last no longer than that. The lengths let words contain zero bytes.
  bool SendArgv(Connection& conn, const std::vector<std::string>& args) {
    if (conn.context == nullptr) return false;
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    argv.reserve(args.size());
    lengths.reserve(args.size());
    for (const auto& arg : args) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    return redisAsyncCommandArgv(conn.context, &Impl::OnReply, nullptr,
                                 static_cast<int>(args.size()), argv.data(),
                                 lengths.data()) == REDIS_OK;
  }

  void Enter(Connection& conn, Phase phase) {
    conn.phase = phase;
    // Restarts the clock for CheckDeadlines, so the lookup and the connect that follows it each
    // get a full connectTimeout.
    conn.phaseSince = Clock::now();
  }

  /// An attempt that did not come up, or a connection that went: wait, then try again.
  void Failed(Connection& conn, const std::string& why) {
    // Tested before Enter overwrites the phase: only a connection that had been Up counts as lost.
    if (conn.phase == Phase::Up)
      ++stats.connectionsLost;
    else
      ++stats.attemptsFailed;
    lastError = std::string(conn.Name()) + " connection to " + masked + ": " + why;
    Enter(conn, Phase::Waiting);
    conn.handshakeAnswered = false;
    conn.awaiting.clear();
    conn.confirmed.clear();
    if (closed) return;

    const auto ceiling = conn.backoff.count();
    // A random wait in the upper half of the backoff, so that many links cut off together do not
    // all return at once. A backoff of 400 ms gives 200 to 400 ms, and the next one 400 to 800 ms
    // unless backoffMax is lower.
    std::uniform_int_distribution<long long> pick(ceiling / 2, ceiling);
    const milliseconds wait(pick(random));
    conn.backoff = std::min(conn.backoff * 2, options.backoffMax);
    std::weak_ptr<Impl> weak = shared_from_this();
    conn.retry.expires_after(wait);
    conn.retry.async_wait([weak, &conn](const std::error_code& error) {
      auto self = weak.lock();
      if (!self || self->closed || error || conn.phase != Phase::Waiting) return;
      self->Connect(conn);
      self->Settle(conn);
      self->Deliver();
    });
  }

  /// Drops the connection (from outside hiredis) and forgets it at once.
  void Drop(Connection& conn, const std::string& why) {
    if (conn.context == nullptr) return;
    // A reason recorded earlier is closer to the cause, so it is kept.
    if (conn.failure.empty()) conn.failure = why;
    redisAsyncFree(conn.context);  // runs the pending callbacks (as lost) and the cleanup hook
    Settle(conn);                  // forgets the context at once
    // Posted rather than run here, because Drop can be reached from the host's own call to Send.
    if (!deliveries.empty()) PostDeliver();
  }

  // --- after hiredis ----------------------------------------------------------------------

  /// Acts on what hiredis reported: a context it freed, a handshake that failed or finished.
  void Settle(Connection& conn) {
    // The order matters: first free a context that is to be dropped, then forget a freed one, then
    // see whether the handshake is complete, and last compare the state of the whole link. Calling
    // it again with nothing new changes nothing.
    if (closed) return;
    // A refused handshake command sets `failure` from inside hiredis, where the context is not
    // freed. Freeing it here runs the cleanup hook, so the next test finds the adapter detached.
    if (conn.context != nullptr && !conn.failure.empty() && conn.adapter->Attached())
      redisAsyncFree(conn.context);
    if (conn.context != nullptr && !conn.adapter->Attached()) {
      // hiredis freed the context: the connection is gone.
      conn.context = nullptr;
      conn.adapter.reset();
      // Entries that hiredis did not already answer with a null reply while freeing the context.
      // Their handlers are queued before the state change that UpdateState may add.
      for (auto& entry : conn.pending) Lose(entry, "the connection was lost before the reply");
      conn.pending.clear();
      std::string why = conn.failure.empty() ? "connection closed" : conn.failure;
      conn.failure.clear();
      Failed(conn, why);
    }
    // The phase test makes this happen once per connection: a Subscribe made while Up also fills
    // `awaiting`, but does not take the link down.
    if (conn.phase == Phase::Connecting && conn.handshakeAnswered && conn.awaiting.empty()) {
      Enter(conn, Phase::Up);
      conn.backoff = options.backoffMin;
      ++stats.connectionsMade;
    }
    UpdateState();
  }

  void Lose(Pending& entry, const std::string& why) {
    // The count is unsigned; the min keeps it from wrapping below zero.
    pendingBytes -= std::min(pendingBytes, entry.bytes);
    if (entry.handshake) return;
    ++stats.commandsLost;
    if (entry.handler) Queue([handler = std::move(entry.handler), why] { handler(NoReply(why)); });
  }

  void UpdateState() {
    // The link is up only with both connections up, so losing either one is reported, and
    // regaining one alone is not.
    const bool nowUp = commands.phase == Phase::Up && subscriptions.phase == Phase::Up;
    if (nowUp == up) return;
    up = nowUp;
    // When the link goes down, Failed has already set lastError, because Settle calls it before
    // UpdateState.
    const std::string reason = up ? "connected to " + masked : lastError;
    // State and reason are held by value: if the link drops and returns before delivery, the host
    // gets both calls, in order and each with its own reason.
    Queue([this, nowUp, reason] {
      if (link == nullptr || !link->StateChange) return;
      auto handler = link->StateChange;  // the handler may replace itself
      handler(nowUp, reason);
    });
  }

  void Queue(std::function<void()> fn) {
    if (!closed) deliveries.push_back(std::move(fn));
  }

  /// Runs the queued handlers. One that throws leaves the rest queued for a later turn.
  void Deliver() {
    // A handler that runs the loop gets the handlers queued meanwhile from a nested call.
    auto self = shared_from_this();
    // Does its work in the destructor so that it also runs when a handler throws. Declared after
    // `self`, it is destroyed while the Impl still exists.
    struct Reset {
      Impl* impl;
      ~Reset() {
        if (!impl->closed && !impl->deliveries.empty()) impl->PostDeliver();
      }
    } reset{this};
    while (!closed && !deliveries.empty()) {
      // Taken off the queue before the call, since the handler may destroy the link, which clears
      // the queue, or throw, and must not be run again.
      auto fn = std::move(deliveries.front());
      deliveries.pop_front();
      fn();
    }
  }

  void PostDeliver() {
    std::weak_ptr<Impl> weak = shared_from_this();
    asio::post(io, [weak] {
      if (auto self = weak.lock()) self->Deliver();
    });
  }

  // --- hiredis callbacks: record only -----------------------------------------------------

  static void OnConnect(const redisAsyncContext* context, int status) {
    auto* conn = static_cast<Connection*>(context->data);
    // Only recorded: hiredis frees the context itself after a failed connect, and Settle then
    // finds the adapter detached.
    if (status != REDIS_OK && conn->failure.empty())
      conn->failure = context->errstr != nullptr ? context->errstr : "cannot connect";
  }

  static void OnDisconnect(const redisAsyncContext* context, int status) {
    auto* conn = static_cast<Connection*>(context->data);
    // A clean disconnect leaves `failure` empty, and Settle then reports "connection closed".
    if (status != REDIS_OK && conn->failure.empty())
      conn->failure = context->errstr != nullptr ? context->errstr : "connection lost";
  }

  static void OnReply(redisAsyncContext* context, void* replyData, void*) {
    auto* conn = static_cast<Connection*>(context->data);
    conn->owner->Received(*conn, static_cast<const redisReply*>(replyData));
  }

  static bool IsPush(const redisReply* reply) {
    // Pushes are arrays of at least three elements: kind, channel, then a payload or a
    // subscription count.
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 3) return false;
    const redisReply* kind = reply->element[0];
    if (kind->type != REDIS_REPLY_STRING) return false;
    const std::string name(kind->str, kind->len);
    return name == "message" || name == "subscribe" || name == "unsubscribe";
  }

  void Received(Connection& conn, const redisReply* reply) {
    // The role is checked first, so an ordinary command whose reply is an array beginning with
    // "message" is not mistaken for a push.
    if (conn.role == Role::Subscriptions && reply != nullptr && IsPush(reply))
      return Pushed(conn, reply);
    if (conn.pending.empty()) return;  // a subscription's callback told of the end (no reply)
    Pending entry = std::move(conn.pending.front());
    conn.pending.pop_front();
    // hiredis passes a null reply for commands left unanswered when the context is freed.
    if (reply == nullptr) return Lose(entry, "the connection was lost before the reply");
    pendingBytes -= std::min(pendingBytes, entry.bytes);
    if (entry.handshake) {
      if (reply->type == REDIS_REPLY_ERROR) {
        // The first refusal is the one kept: a refused AUTH usually makes the PING behind it fail
        // as well.
        if (conn.failure.empty()) conn.failure = "refused: " + std::string(reply->str, reply->len);
      } else if (conn.pending.empty() || !conn.pending.front().handshake) {
        // With AUTH, SELECT and PING pending, the answer to AUTH leaves SELECT in front and the
        // answer to SELECT leaves PING; only after the PING is no handshake entry left.
        conn.handshakeAnswered = true;  // the PING, the handshake's last command
      }
      return;
    }
    ++stats.repliesReceived;
    if (entry.handler)
      Queue([handler = std::move(entry.handler), copy = CopyReply(reply)] { handler(copy); });
  }

  void Pushed(Connection& conn, const redisReply* reply) {
    const std::string kind(reply->element[0]->str, reply->element[0]->len);
    const redisReply* name = reply->element[1];
    // The name is nil when Redis answers an UNSUBSCRIBE with no channel left to name.
    if (name->type != REDIS_REPLY_STRING) return;
    std::string channel(name->str, name->len);
    if (kind == "subscribe") {
      conn.awaiting.erase(channel);
      // The host may have unsubscribed while the confirmation was on its way; such a channel must
      // not show as subscribed.
      if (channels.count(channel) != 0) conn.confirmed.insert(channel);
    } else if (kind == "unsubscribe") {
      conn.confirmed.erase(channel);
    } else {
      const redisReply* payload = reply->element[2];
      if (payload->type != REDIS_REPLY_STRING) return;
      Queue([this, channel = std::move(channel), text = std::string(payload->str, payload->len)] {
        // Looked up at delivery, not on arrival: a message still queued when the host unsubscribes
        // is discarded, and one queued before the handler was replaced goes to the new handler.
        auto found = channels.find(channel);
        if (found == channels.end() || !found->second) return;
        ++stats.messagesReceived;
        auto handler = found->second;  // the handler may unsubscribe or replace itself
        handler(channel, text);
      });
    }
  }

  // --- deadlines --------------------------------------------------------------------------

  void ArmHousekeeping() {
    std::weak_ptr<Impl> weak = shared_from_this();
    housekeeping.expires_after(kHousekeeping);
    housekeeping.async_wait([weak](const std::error_code& error) {
      auto self = weak.lock();
      if (!self || self->closed || error) return;
      self->CheckDeadlines(self->commands);
      self->CheckDeadlines(self->subscriptions);
      // Armed again before Deliver, so a handler that throws does not stop the deadline checks.
      self->ArmHousekeeping();
      self->Deliver();
    });
  }

  // The front entry is the oldest, so checking it covers the whole queue. On the subscriptions
  // connection only handshake commands are ever pending, so the reply timeout concerns the
  // commands connection.
  void CheckDeadlines(Connection& conn) {
    const auto now = Clock::now();
    if ((conn.phase == Phase::Connecting || conn.phase == Phase::Resolving) &&
        now - conn.phaseSince > options.connectTimeout) {
      const std::string why =
          "no answer within " + std::to_string(options.connectTimeout.count()) + " ms";
      if (conn.phase == Phase::Resolving) {
        // There is no context yet to drop, so the lookup is cancelled and the attempt marked as
        // failed directly.
        conn.resolver.cancel();
        Failed(conn, why);
      } else {
        Drop(conn, why);
      }
    } else if (conn.phase == Phase::Up && !conn.pending.empty() &&
               now - conn.pending.front().sent > options.replyTimeout) {
      Drop(conn, "no reply within " + std::to_string(options.replyTimeout.count()) + " ms");
    }
    Settle(conn);
  }

  // --- commands ---------------------------------------------------------------------------

  /// Whether `count` more commands of `bytes` in all fit the bounds (a first one always does).
  bool Fits(std::size_t count, std::size_t bytes) const {
    // Without this, a command larger than maxPendingBytes could never be sent; with nothing
    // waiting it goes out whatever its size.
    if (commands.pending.empty()) return true;
    return commands.pending.size() + count <= options.maxPendingCommands &&
           pendingBytes + bytes <= options.maxPendingBytes;
  }

  bool Refuse(ReplyHandler& handler, const std::string& why) {
    ++stats.commandsDropped;
    if (handler) {
      // Posted so that the handler runs after the caller has received false, and not inside its
      // call to Command or Transaction.
      std::weak_ptr<Impl> weak = shared_from_this();
      asio::post(io, [weak, handler = std::move(handler), why] {
        auto self = weak.lock();
        if (!self || self->closed) return;
        handler(NoReply(why));
      });
    }
    return false;
  }

  std::string WhyNotReady() const {
    return "not sent: the link is down" +
           (lastError.empty() ? std::string() : " (" + lastError + ")");
  }

  bool Send(std::vector<std::vector<std::string>> batch, ReplyHandler handler, bool transaction) {
    std::size_t bytes = 0;
    for (const auto& args : batch) bytes += CommandBytes(args);
    // MULTI and EXEC take places too: a transaction of 3 commands counts as 5 against
    // maxPendingCommands.
    const std::size_t count = batch.size() + (transaction ? 2 : 0);
    if (commands.phase != Phase::Up) return Refuse(handler, WhyNotReady());
    if (!Fits(count, bytes)) return Refuse(handler, "not sent: too many commands wait for Redis");
    if (transaction) {
      batch.insert(batch.begin(), std::vector<std::string>{"MULTI"});
      batch.push_back({"EXEC"});
    }
    const auto now = Clock::now();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!SendArgv(commands, batch[i])) {
        // hiredis refuses only on a connection that is being torn down: drop it, so no part of
        // a transaction is left open; what was sent is answered as lost.
        Drop(commands, "the connection is closing");
        return Refuse(handler, "not sent: the connection is closing");
      }
      Pending entry;
      entry.sent = now;
      entry.bytes = CommandBytes(batch[i]);
      pendingBytes += entry.bytes;
      commands.pending.push_back(std::move(entry));
      ++stats.commandsSent;
    }
    // Attached once the whole batch is sent. If sending stops midway, the handler is still here
    // for Refuse, so it runs once and not a second time for the entries lost. For a transaction it
    // receives the reply to EXEC.
    commands.pending.back().handler = std::move(handler);
    return true;
  }

  void Close() {
    // Set first: freeing the contexts below calls back into Received and Lose, and Queue then
    // discards what they add. Handlers still waiting are dropped without being called.
    closed = true;
    link = nullptr;
    deliveries.clear();
    housekeeping.cancel();
    for (Connection* conn : {&commands, &subscriptions}) {
      conn->retry.cancel();
      conn->resolver.cancel();
      // Freed before the adapter is released, because the cleanup hook works through a raw pointer
      // to the adapter.
      if (conn->context != nullptr) redisAsyncFree(conn->context);
      conn->context = nullptr;
      conn->adapter.reset();
      conn->pending.clear();
    }
    channels.clear();
  }

  asio::io_context& io;
  RedisUrl url;
  std::string masked;
  RedisLinkOptions options;
  // Null once closed; the queued state change checks it before use.
  RedisLink* link;
  Connection commands;
  Connection subscriptions;
  asio::steady_timer housekeeping;
  std::mt19937_64 random;
  // The channels the host wants, whether or not a connection exists; what Redis has agreed to is
  // in each connection's `confirmed`.
  std::map<std::string, MessageHandler> channels;
  std::deque<std::function<void()>> deliveries;
  bool up = false;
  bool closed = false;
  std::string lastError;
  // The sum of `bytes` over commands.pending; handshake entries count as 0.
  std::size_t pendingBytes = 0;
  RedisLinkStatistics stats;
};

RedisLink::RedisLink(const std::string& url, RedisLinkOptions options)
    : impl_(std::make_shared<Impl>(this, RedisUrl::Parse(url), options)) {
  impl_->Start();
}

RedisLink::~RedisLink() {
  // A handler that destroys the link returns into Deliver, which holds its own reference to the
  // Impl and ends its loop on seeing `closed`.
  impl_->Close();
}

bool RedisLink::Up() const {
  return impl_->up;
}

bool RedisLink::CommandsReady() const {
  return impl_->commands.phase == Impl::Phase::Up;
}

std::string RedisLink::Url() const {
  return impl_->masked;
}

std::string RedisLink::LastError() const {
  return impl_->lastError;
}

bool RedisLink::Command(std::vector<std::string> args, ReplyHandler onReply) {
  CheckCommand(args);
  std::vector<std::vector<std::string>> batch;
  batch.push_back(std::move(args));
  return impl_->Send(std::move(batch), std::move(onReply), false);
}

bool RedisLink::Transaction(std::vector<std::vector<std::string>> commands, ReplyHandler onReply) {
  if (commands.empty()) throw Error(errc::kInvalidCall, "RedisLink", "The transaction is empty");
  // All commands are checked before any is sent, so a refused one throws with nothing on the wire.
  // MULTI and EXEC are added later, in Send, past this check.
  for (const auto& args : commands) CheckCommand(args);
  return impl_->Send(std::move(commands), std::move(onReply), true);
}

// True means that hiredis took the command, not that Redis or a subscriber has received it;
// without a handler, a later loss shows only in the statistics.
bool RedisLink::Publish(const std::string& channel, const std::string& payload) {
  return Command({"PUBLISH", channel, payload});
}

void RedisLink::Subscribe(const std::string& channel, MessageHandler onMessage) {
  auto& conn = impl_->subscriptions;
  const bool known = impl_->channels.count(channel) != 0;
  impl_->channels[channel] = std::move(onMessage);
  // For a known channel only the handler is replaced. Without a connection nothing is sent now:
  // StartConnect subscribes to all entries of `channels`.
  if (!known && conn.context != nullptr) impl_->SendSubscription(conn, {"SUBSCRIBE", channel});
}

void RedisLink::Unsubscribe(const std::string& channel) {
  auto& conn = impl_->subscriptions;
  if (impl_->channels.erase(channel) == 0) return;
  if (conn.context != nullptr &&
      (conn.awaiting.count(channel) != 0 || conn.confirmed.count(channel) != 0))
    impl_->SendSubscription(conn, {"UNSUBSCRIBE", channel});
  impl_->Settle(conn);  // a subscription no longer awaited may complete the handshake
}

bool RedisLink::Subscribed(const std::string& channel) const {
  // True only after Redis has confirmed the channel on the present connection, so it turns false
  // during a reconnect although the handler is kept.
  return impl_->subscriptions.confirmed.count(channel) != 0;
}

RedisLinkStatistics RedisLink::GetStatistics() const {
  RedisLinkStatistics out = impl_->stats;
  // Includes the handshake's own commands while the connection is being made.
  out.pendingCommands = impl_->commands.pending.size();
  out.pendingBytes = impl_->pendingBytes;
  return out;
}

}  // namespace tolvern::cluster
