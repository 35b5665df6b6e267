// For the cluster's tests (header only: the support library does not link the cluster): skipping
// where redis-server is missing (except in CI), and the cluster's listing awaited until it
// matches.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/pump.h"
#include "support/redis_server.h"
#include "tolvern/cluster/hub.h"
#include "tolvern/cluster/redis_link.h"
#include "tolvern/event_loop.h"

namespace tolvern::test {

/// Skips the test where redis-server is missing, except in CI, which must run it.
#define TOLVERN_REQUIRE_REDIS()                                                           \
  do {                                                                                    \
    if (::tolvern::test::RedisServer::Program().empty()) {                                \
      const char* ci_ = std::getenv("CI");                                                \
      if (ci_ != nullptr && std::string(ci_) == "true") FAIL() << "redis-server missing"; \
      GTEST_SKIP() << "redis-server is not installed";                                    \
    }                                                                                     \
  } while (0)

using Listing = std::vector<cluster::ClusterClient>;

/// The listing of `clusterName` through `link`; nullopt when Redis could not be asked.
inline std::optional<Listing> TryListing(cluster::RedisLink& link, const std::string& clusterName) {
  std::optional<Listing> got;
  bool done = false;
  cluster::ListClusterClients(link, clusterName, [&](bool ok, const Listing& clients) {
    done = true;
    if (ok) got = clients;
  });
  if (!PumpUntil([&] { return done; })) return std::nullopt;
  return got;
}

/// Lists until `match` holds (each listing awaited) or `timeout` passes.
inline bool ListingUntil(cluster::RedisLink& link, const std::string& clusterName,
                         const std::function<bool(const Listing&)>& match,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto listing = TryListing(link, clusterName);
    if (listing && match(*listing)) return true;
    EventLoop::Current().RunOne(std::chrono::milliseconds(20));
  }
  return false;
}

inline bool Listed(const Listing& all, const std::string& id, const std::string& hub) {
  for (const auto& client : all)
    if (client.clientId == id && client.hub == hub) return true;
  return false;
}

inline bool HubListed(const Listing& all, const std::string& hub) {
  for (const auto& client : all)
    if (client.hub == hub) return true;
  return false;
}

}  // namespace tolvern::test
