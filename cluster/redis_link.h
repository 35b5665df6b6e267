// A connection to Redis that runs on the thread's EventLoop: commands, publish and subscribe,
// with reconnection, and no threads of its own. The hubs' own client, inside the cluster
// library (its tests reach it as "cluster/redis_link.h").
//
//   tolvern::cluster::RedisLink link("redis://:secret@127.0.0.1:6379/2");
//   link.StateChange = [](bool up, const std::string& why) { ... };
//   link.Subscribe("news", [](const std::string& channel, const std::string& payload) { ... });
//   link.Command({"SET", "key", "value"}, [](const RedisReply& r) { ... });
//   // ... run the thread's EventLoop; replies, messages and state changes arrive from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tolvern/cluster/redis_options.h"

namespace tolvern::cluster {

/// One Redis reply, copied out of the connection (valid after the handler returns).
struct RedisReply {
  enum class Type {
    None,  ///< no reply: the command was not sent or its connection was lost; `text` says why
    Nil,
    Status,
    Error,
    Integer,
    String,
    Array,
  };
  Type type = Type::None;
  std::string text;  ///< Status, Error and String replies, binary safe; for None the reason
  int64_t integer = 0;
  std::vector<RedisReply> elements;

  /// True for a reply that is neither missing nor an error.
  bool Ok() const { return type != Type::None && type != Type::Error; }
};

/// Two connections to one Redis server, on this thread's EventLoop: one for commands and one
/// for subscriptions (a subscribed Redis connection takes no other commands), and a third for
/// blocking reads where asked for (XREAD BLOCK would hold up the commands behind it). Every call
/// returns at once; replies, messages and state changes are delivered from the loop, never
/// from inside a call. Use it on the thread that made it.
///
/// A lost connection is retried with backoff and its subscriptions are restored. Each connection
/// is probed when idle and has a reply deadline, and has TCP keep-alive with a user time-out, so
/// a dead or silent connection is found within RedisLinkOptions::probeInterval + replyTimeout; a
/// connection dropped so is reset, so that nothing it still held reaches Redis later. Commands are
/// not queued while the link is down: a command that cannot be sent now is dropped and counted,
/// and its handler is told so from the loop (RedisReply::Type::None). Destroying the link at any
/// time is safe, also from inside one of its handlers; handlers of commands still in flight are
/// then dropped without being called.
class RedisLink {
 public:
  using ReplyHandler = std::function<void(const RedisReply& reply)>;
  using MessageHandler =
      std::function<void(const std::string& channel, const std::string& payload)>;

  /// Starts connecting to `url` (see RedisUrl). Raises tolvern::Error 5 for a URL that does not
  /// parse; nothing else is waited for.
  explicit RedisLink(const std::string& url, RedisLinkOptions options = {}, bool withReads = false);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  /// Raised when the link comes up (every connection up, AUTH and SELECT done, every
  /// subscription confirmed, and a message the link published on a channel of its own heard back
  /// on its subscription connection) and when it goes down; `reason` names the server by its
  /// masked URL or says what failed, with Redis's own words where it gave a reason. The link
  /// starts down; while it is down, it is raised again (down) whenever the reason changes.
  std::function<void(bool up, const std::string& reason)> StateChange;

  /// Whether the link is up (see StateChange).
  bool Up() const;
  /// Whether commands can be sent now (the command connection is up).
  bool CommandsReady() const;
  /// The URL, password masked.
  std::string Url() const;
  /// What the last failure was ("" before any).
  std::string LastError() const;
  /// Whether the last connection attempt was refused for its credentials (WRONGPASS, NOAUTH and
  /// the like): a fault that retrying does not mend. The link retries all the same.
  bool AuthenticationRefused() const;
  /// Whether blocking reads can be sent now (the reads connection, where there is one, is up).
  bool ReadsReady() const;

  /// Sends one command (`args` are its words, binary safe). Returns false when it was not
  /// sent; `onReply` (optional) is then called from the loop with a None reply. Raises
  /// tolvern::Error 5 for an empty command or one that would change the connection's mode
  /// (SUBSCRIBE and its kind, MONITOR, QUIT, RESET): use Subscribe for those.
  bool Command(std::vector<std::string> args, ReplyHandler onReply = {});
  /// Sends `commands` as one MULTI ... EXEC transaction, all of them or none; `onReply` gets the
  /// reply of EXEC (an Array of the commands' replies, Nil when it was aborted).
  bool Transaction(std::vector<std::vector<std::string>> commands, ReplyHandler onReply = {});
  /// PUBLISH `payload` (binary safe) on `channel`. Returns false when it was not sent.
  bool Publish(const std::string& channel, const std::string& payload);
  /// Sends a command that may block in Redis for up to `block` (XREAD BLOCK) on the reads
  /// connection, whose reply deadline is `block` longer. As Command otherwise; false when the
  /// link has no reads connection or it is not up.
  bool Read(std::vector<std::string> args, ReplyHandler onReply, std::chrono::milliseconds block);

  /// Subscribes to `channel`, replacing an earlier handler of it; kept across reconnections.
  void Subscribe(const std::string& channel, MessageHandler onMessage);
  /// Ends the subscription to `channel`; its handler is not called again.
  void Unsubscribe(const std::string& channel);
  /// Whether Redis has confirmed the subscription to `channel` on the current connection.
  bool Subscribed(const std::string& channel) const;

  RedisLinkStatistics GetStatistics() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvern::cluster
