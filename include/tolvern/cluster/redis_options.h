/// @file
/// How a hub reaches Redis: the address, the connection's options and what it counts. Part of
/// the tolvern::cluster library. Plain values: any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvern::cluster {

/// A Redis address: `redis://[[user]:password@]host[:port][/db]`. User and password may be
/// percent-encoded; an IPv6 address is written in brackets (`redis://[::1]:6379`).
struct RedisUrl {
  std::string host;      ///< the host name or address (an IPv6 address without its brackets)
  int port = 6379;       ///< the port
  std::string user;      ///< empty: the default user (AUTH with the password alone)
  std::string password;  ///< empty: no AUTH
  int db = 0;            ///< SELECT on connect when not 0

  /// Reads `url`. Raises tolvern::Error 5 whose description says what is wrong; the password
  /// never appears in it.
  static RedisUrl Parse(const std::string& url);
  /// The URL written back with the password replaced by "****": for logs and messages. Raises
  /// nothing but for want of memory.
  std::string Masked() const;
};

/// `url` with its password replaced by "****", also when it does not parse. Raises nothing but
/// for want of memory.
std::string MaskRedisUrl(const std::string& url);

/// The options of a hub's two connections to Redis (one for commands, one for subscriptions).
struct RedisLinkOptions {
  ///@{
  /// The wait before the first retry of a lost or failed connection; it doubles on each
  /// failure up to backoffMax, each wait drawn at random between half of it and all of it.
  std::chrono::milliseconds backoffMin{100};
  std::chrono::milliseconds backoffMax{1000};
  ///@}
  /// A connection (with its AUTH and SELECT) not up within this time is dropped and retried.
  std::chrono::milliseconds connectTimeout{2000};
  /// A connection whose oldest command (a probe among them) has had no reply within this time,
  /// while nothing moved on its socket, is taken as lost.
  std::chrono::milliseconds replyTimeout{3000};
  /// Each connection is probed when it has been idle this long (PING on the command connection,
  /// a command in subscribed mode on the subscription connection), so a dead or silent link is
  /// found within probeInterval + replyTimeout even when nothing is sent.
  std::chrono::milliseconds probeInterval{1000};
  ///@{
  /// TCP keep-alive on both connections: probes after this much idle time and at this interval,
  /// three of them; and data unacknowledged for userTimeout ends a connection (where the system
  /// has that).
  std::chrono::milliseconds keepAlive{1000};
  std::chrono::milliseconds userTimeout{5000};
  ///@}
  ///@{
  /// Bounds on the commands sent and not yet answered; a command past either is not sent (it
  /// is counted as dropped).
  std::size_t maxPendingCommands = 65536;
  std::size_t maxPendingBytes = std::size_t{64} << 20;
  ///@}
};

/// What a hub's Redis connections have done since they were made.
struct RedisLinkStatistics {
  uint64_t commandsSent = 0;        ///< handed to Redis
  uint64_t repliesReceived = 0;     ///< answered
  uint64_t commandsDropped = 0;     ///< not sent: the link was down or past its bounds
  uint64_t commandsLost = 0;        ///< sent, but the connection went before the reply
  uint64_t messagesReceived = 0;    ///< subscription messages handed to a handler
  uint64_t connectionsMade = 0;     ///< times a connection came up (both connections counted)
  uint64_t connectionsLost = 0;     ///< times an up connection went down
  uint64_t attemptsFailed = 0;      ///< connection attempts that did not come up
  uint64_t probesSent = 0;          ///< probes of idle connections
  uint64_t timedOut = 0;            ///< connections dropped: a reply or probe came too late
  std::size_t pendingCommands = 0;  ///< sent and not answered now
  std::size_t pendingBytes = 0;     ///< their bytes
};

}  // namespace tolvern::cluster
