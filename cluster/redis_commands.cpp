// RedisLink, the commands in flight: refused or sent at once (never queued while the link is
// down), bounded, answered in the order sent, and told when lost.
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "redis_link_impl.h"
#include "tolvern/error.h"

namespace tolvern::cluster {
namespace {

constexpr std::size_t kCommandOverhead = 16;  // a command's framing beside its words

// Makes a deep copy, nested arrays included, because hiredis frees its reply once the callback
// returns while the handler runs later from the queue.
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
    default:
      // Reply types not named above also become Nil, though their text, integer and elements are
      // still copied below.
      out.type = RedisReply::Type::Nil;
      break;
  }
  // Copied by length, so zero bytes inside a value survive.
  if (reply->str != nullptr) out.text.assign(reply->str, reply->len);
  out.integer = reply->integer;
  out.elements.reserve(reply->elements);
  for (std::size_t i = 0; i < reply->elements; ++i)
    out.elements.push_back(CopyReply(reply->element[i]));
  return out;
}

std::string Upper(const std::string& word) {
  std::string out = word;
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
  // Redis takes command names in any case, so "multi" must be caught as well. CLIENT is refused
  // only with REPLY as its second word.
  const std::string name = Upper(args[0]);
  if (refused.count(name) != 0 ||
      (name == "CLIENT" && args.size() > 1 && Upper(args[1]) == "REPLY"))
    throw Error(errc::kInvalidCall, "RedisLink",
                "The command " + name +
                    " cannot be sent with Command (use Subscribe, "
                    "Transaction or the URL's database)");
}

/// Whether Redis refused a connection's credentials: no retry mends that.
bool IsAuthenticationError(const std::string& text) {
  for (const char* prefix : {"WRONGPASS", "NOAUTH", "NOPERM", "ERR invalid password", "ERR AUTH",
                             "ERR Client sent AUTH"})
    if (text.rfind(prefix, 0) == 0) return true;
  return false;
}

// An estimate for the pending limit, not the exact wire size: {"GET", "k"} counts 16 + (3 + 16) +
// (1 + 16) = 52.
std::size_t CommandBytes(const std::vector<std::string>& args) {
  std::size_t bytes = kCommandOverhead;
  for (const auto& arg : args) bytes += arg.size() + kCommandOverhead;
  return bytes;
}

}  // namespace

// Sends a batch on one connection and files one pending entry per command, in order, since replies
// are matched by position alone. True means handed to hiredis, not answered. The link state and
// limits are checked for the whole batch before its first command goes out.
bool RedisLink::Impl::Send(Connection& conn, std::vector<std::vector<std::string>> batch,
                           ReplyHandler handler, bool transaction,
                           std::chrono::milliseconds grace) {
  std::size_t bytes = 0;
  for (const auto& args : batch) bytes += CommandBytes(args);
  // MULTI and EXEC each get a reply of their own, so they take up two more pending places.
  const std::size_t count = batch.size() + (transaction ? 2 : 0);
  if (conn.phase != Phase::Up) return Refuse(handler, WhyNotReady());
  if (!Fits(count, bytes)) return Refuse(handler, "not sent: too many commands wait for Redis");
  if (transaction) {
    batch.insert(batch.begin(), std::vector<std::string>{"MULTI"});
    batch.push_back({"EXEC"});
  }
  const auto now = Clock::now();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!SendArgv(conn, batch[i])) {
      // hiredis refuses only on a connection that is being torn down: drop it, so no part of
      // a transaction is left open; what was sent is answered as lost.
      Drop(conn, "the connection is closing");
      return Refuse(handler, "not sent: the connection is closing");
    }
    Pending entry;
    entry.sent = now;
    entry.bytes = CommandBytes(batch[i]);
    entry.grace = grace;
    pendingBytes += entry.bytes;
    conn.pending.push_back(std::move(entry));
    ++stats.commandsSent;
  }
  // Only the last entry carries the handler. A transaction of three commands gets five replies;
  // the first four (for MULTI and the queued commands) are consumed silently and EXEC's array
  // reaches the caller. If sending fails midway, the entries already filed have no handler, so it
  // is told once, by Refuse. The batch must not be empty, which Command, Transaction and Read
  // ensure.
  conn.pending.back().handler = std::move(handler);
  return true;
}

// With no command pending, any batch is admitted, so one larger than the limits can still be sent.
// Otherwise both limits hold: with a maximum of 100 and 98 pending, a transaction of one command
// needs 3 places and is refused.
bool RedisLink::Impl::Fits(std::size_t count, std::size_t bytes) const {
  if (commands.pending.empty()) return true;
  return commands.pending.size() + count <= options.maxPendingCommands &&
         pendingBytes + bytes <= options.maxPendingBytes;
}

// The handler is posted, not called, so it never runs inside the caller's own Command or Read. The
// weak pointer does not keep the link alive: if it is gone or closed by then, the handler is
// dropped uncalled. Returns false so that callers can return its result directly.
bool RedisLink::Impl::Refuse(ReplyHandler& handler, const std::string& why) {
  ++stats.commandsDropped;
  if (handler) {
    std::weak_ptr<Impl> weak = shared_from_this();
    asio::post(io, [weak, handler = std::move(handler), why] {
      auto self = weak.lock();
      if (!self || self->closed) return;
      handler(NoReply(why));
    });
  }
  return false;
}

std::string RedisLink::Impl::WhyNotReady() const {
  return "not sent: the link is down" +
         (lastError.empty() ? std::string() : " (" + lastError + ")");
}

// hiredis calls back without a this pointer; the connection is found through the context's data
// field, which must point to it while callbacks can still come.
void RedisLink::Impl::OnReply(redisAsyncContext* context, void* replyData, void*) {
  auto* conn = static_cast<Connection*>(context->data);
  conn->owner->Received(*conn, static_cast<const redisReply*>(replyData));
}

void RedisLink::Impl::Received(Connection& conn, const redisReply* reply) {
  // Pushed messages answer no command. They must be taken out before the queue is touched, or each
  // would use up the entry of a command still waiting.
  if (conn.role == Role::Subscriptions && reply != nullptr && IsPush(reply))
    return Pushed(conn, reply);
  if (conn.pending.empty()) return;  // a subscription's callback told of the end (no reply)
  Pending entry = std::move(conn.pending.front());
  conn.pending.pop_front();
  // Must come before the subtraction below, because Lose takes the entry's bytes off the total
  // itself.
  if (reply == nullptr) return Lose(entry, "the connection was lost before the reply");
  // The clamp keeps the unsigned total from wrapping around to a huge value, which would make Fits
  // refuse nearly everything.
  pendingBytes -= std::min(pendingBytes, entry.bytes);
  if (entry.handshake) {
    if (reply->type == REDIS_REPLY_ERROR) {
      const std::string text(reply->str, reply->len);
      if (IsAuthenticationError(text)) authenticationRefused = true;
      // The first failure is kept, as later handshake commands often fail only because of it.
      if (conn.failure.empty()) conn.failure = "refused: " + text;
    } else if (conn.pending.empty() || !conn.pending.front().handshake) {
      conn.handshakeAnswered = true;  // the PING, the handshake's last command
    }
    return;
  }
  ++stats.repliesReceived;
  if (entry.handler)
    Queue([handler = std::move(entry.handler), copy = CopyReply(reply)] { handler(copy); });
}

// Handshake entries give back their bytes but are not counted as lost, since no caller sent them.
void RedisLink::Impl::Lose(Pending& entry, const std::string& why) {
  pendingBytes -= std::min(pendingBytes, entry.bytes);
  if (entry.handshake) return;
  ++stats.commandsLost;
  if (entry.handler) Queue([handler = std::move(entry.handler), why] { handler(NoReply(why)); });
}

// Throws for a command that may never be sent, but returns false for one that cannot be sent now;
// in that case the handler is told as well.
bool RedisLink::Command(std::vector<std::string> args, ReplyHandler onReply) {
  CheckCommand(args);
  std::vector<std::vector<std::string>> batch;
  batch.push_back(std::move(args));
  return impl_->Send(impl_->commands, std::move(batch), std::move(onReply), false);
}

bool RedisLink::Transaction(std::vector<std::vector<std::string>> commands, ReplyHandler onReply) {
  if (commands.empty()) throw Error(errc::kInvalidCall, "RedisLink", "The transaction is empty");
  // Every command is checked before the first is sent, so a refused one cannot leave a MULTI open.
  for (const auto& args : commands) CheckCommand(args);
  return impl_->Send(impl_->commands, std::move(commands), std::move(onReply), true);
}

// No handler is given, so a reply, even an error, goes unseen; only a refusal to send shows, as
// false.
bool RedisLink::Publish(const std::string& channel, const std::string& payload) {
  return Command({"PUBLISH", channel, payload});
}

// A blocking command holds up whatever follows it on its connection, so reads go through one of
// their own. `block` is stored as the grace of the pending entry.
bool RedisLink::Read(std::vector<std::string> args, ReplyHandler onReply,
                     std::chrono::milliseconds block) {
  CheckCommand(args);
  if (!impl_->withReads)
    return impl_->Refuse(onReply, "not sent: the link has no reads connection");
  std::vector<std::vector<std::string>> batch;
  batch.push_back(std::move(args));
  return impl_->Send(impl_->reads, std::move(batch), std::move(onReply), false, block);
}

}  // namespace tolvern::cluster
