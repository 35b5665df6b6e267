/// @file
/// The clients of a cluster of hubs, listed from Redis by a program that is no hub (an operator's
/// tool, a dashboard). Part of the tolvern::cluster library.
///
/// @code
/// tolvern::cluster::ClusterListing listing("redis://10.0.0.2:6379", "chat");
/// // ... run the thread's EventLoop until listing.Ready(), then:
/// listing.List([](bool ok, const std::vector<tolvern::cluster::ClusterClient>& all) { ... });
/// @endcode
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tolvern/cluster/hub.h"
#include "tolvern/cluster/redis_options.h"

namespace tolvern::cluster {

/// A connection to Redis, on this thread's EventLoop, that lists the clients of one cluster. Use
/// it, and destroy it, on the thread that made it. A failure of Redis is never raised: it shows
/// in Ready(), LastError() and List()'s `ok`.
class ClusterListing {
 public:
  /// Starts connecting to `redisUrl` (see RedisUrl). Raises tolvern::Error 5 for a URL that does
  /// not parse or a cluster name that ValidClusterName refuses; nothing else is waited for.
  ClusterListing(const std::string& redisUrl, const std::string& cluster,
                 RedisLinkOptions options = {});
  ~ClusterListing();
  ClusterListing(const ClusterListing&) = delete;
  ClusterListing& operator=(const ClusterListing&) = delete;

  /// Whether Redis can be asked now (the connection is up, AUTH and SELECT done).
  /// Raises nothing.
  bool Ready() const;
  /// The URL, password masked.
  std::string Url() const;
  /// What the last failure was ("" before any), with Redis's own reason where it gave one.
  std::string LastError() const;
  /// The cluster's live clients as Hub::ListClients gives them; `done` is called from the loop
  /// (with false and nothing when Redis could not be asked). Raises nothing.
  void List(std::function<void(bool ok, const std::vector<ClusterClient>& clients)> done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvern::cluster
