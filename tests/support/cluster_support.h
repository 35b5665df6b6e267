// For the cluster's tests (header only: the support library does not link the cluster): skipping
// where redis-server is missing (except in CI), links and hubs that relink quickly, replies and
// the cluster's listing awaited until they come or match.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cluster/listing.h"
#include "cluster/redis_link.h"
#include "support/pump.h"
#include "support/redis_server.h"
#include "tolvern/cluster/hub.h"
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

/// A fixture for tests that need Redis: skipped where redis-server is missing (except in CI).
class WithRedis : public ::testing::Test {
 protected:
  void SetUp() override { TOLVERN_REQUIRE_REDIS(); }
  void TearDown() override { EventLoop::Current().Poll(); }
};

// Relinking waits up to the backoff's ceiling; these tests use a short one.
inline cluster::RedisLinkOptions QuickLink() {
  cluster::RedisLinkOptions options;
  options.backoffMin = std::chrono::milliseconds(20);
  options.backoffMax = std::chrono::milliseconds(200);
  return options;
}

inline cluster::HubOptions QuickHub(std::chrono::milliseconds expiry = std::chrono::seconds(1)) {
  cluster::HubOptions options;
  options.expiry = expiry;
  options.link = QuickLink();
  return options;
}

/// Sends `args` and pumps the loop until the reply; a None reply when none came in time.
inline cluster::RedisReply Await(cluster::RedisLink& link, std::vector<std::string> args) {
  std::optional<cluster::RedisReply> got;
  link.Command(std::move(args), [&](const cluster::RedisReply& reply) { got = reply; });
  if (!PumpUntil([&] { return got.has_value(); })) return cluster::RedisReply{};
  return *got;
}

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

/// The cluster's listing through `hub`; nullopt when Redis could not be asked.
inline std::optional<Listing> TryList(cluster::Hub& hub) {
  std::optional<Listing> got;
  bool done = false;
  hub.ListClients([&](bool ok, const Listing& clients) {
    done = true;
    if (ok) got = clients;
  });
  EXPECT_TRUE(PumpUntil([&] { return done; }));
  return got;
}

inline Listing List(cluster::Hub& hub) {
  auto got = TryList(hub);
  EXPECT_TRUE(got.has_value());
  return got.value_or(Listing{});
}

/// Lists through `hub` until `match` holds for a listing (each listing awaited), or the deadline.
inline bool ListUntil(cluster::Hub& hub, const std::function<bool(const Listing&)>& match,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto listing = TryList(hub);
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
