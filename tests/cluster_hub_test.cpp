// Hubs against a real redis-server of the test's own: names, membership announced, listed and
// expired, the heartbeat after Redis lost its data, broadcasts and targeted sends, clusters on two
// databases, and what was lost or is not a relayed message counted.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "cluster/payload.h"
#include "cluster/redis_link.h"
#include "support/cluster_support.h"
#include "support/error_matchers.h"
#include "support/pump.h"
#include "support/redis_server.h"
#include "tolvern/cluster/hub.h"
#include "tolvern/event_loop.h"

using namespace std::chrono_literals;
using namespace tolvern::test;
using tolvern::EventLoop;
using tolvern::cluster::ClusterClient;
using tolvern::cluster::EncodePayload;
using tolvern::cluster::Hub;
using tolvern::cluster::RedisLink;
using tolvern::cluster::RelayMessage;

namespace {

constexpr int32_t kInvalid = tolvern::errc::kInvalidCall;

class HubTest : public WithRedis {};

TEST(HubNamesTest, RefusesNamesThatWouldNotMakeClearKeys) {
  EXPECT_TRUE(tolvern::cluster::ValidClusterName("chat-1.eu_west"));
  for (const char* bad : {"", "a:b", "a b", "a{b}", "\xc3\xa9"})
    EXPECT_FALSE(tolvern::cluster::ValidClusterName(bad)) << bad;
  EXPECT_FALSE(tolvern::cluster::ValidClusterName(std::string(65, 'a')));
  EXPECT_TRUE(tolvern::cluster::ValidHubName("host-1:1678"));
  for (const char* bad : {"", "a b", "a\nb", "\x7f"})
    EXPECT_FALSE(tolvern::cluster::ValidHubName(bad)) << bad;
  EXPECT_TOLVERN_ERROR(Hub("redis://127.0.0.1:1", "a:b", "h"), kInvalid);
  EXPECT_TOLVERN_ERROR(Hub("redis://127.0.0.1:1", "c", "h h"), kInvalid);
  EXPECT_TOLVERN_ERROR(Hub("nothing", "c", "h"), kInvalid);
}

TEST_F(HubTest, AnnouncesItsClientsAndListsThoseOfEveryHub) {
  RedisServer redis;
  Hub a(redis.Url(), "chat", "a", QuickHub(60s));
  Hub b(redis.Url(), "chat", "b", QuickHub(60s));
  Hub other(redis.Url(), "elsewhere", "a", QuickHub(60s));
  a.AddClient("10.0.0.1:1000");
  a.AddClient("10.0.0.1:-2000");
  b.AddClient("10.0.0.2:3000");
  b.AddClient("10.0.0.1:1000");  // the same ID on another hub is another client
  other.AddClient("10.0.0.3:1");
  ASSERT_TRUE(PumpUntil([&] { return a.Up() && b.Up() && other.Up(); }));
  const std::vector<ClusterClient> expected = {{"10.0.0.1:-2000", "a"},
                                               {"10.0.0.1:1000", "a"},
                                               {"10.0.0.1:1000", "b"},
                                               {"10.0.0.2:3000", "b"}};
  ASSERT_TRUE(ListUntil(a, [&](const auto& all) { return all == expected; }));
  EXPECT_EQ(List(b), expected);

  // Changes show at once (long before the next heartbeat), also while up.
  a.RemoveClient("10.0.0.1:1000");
  b.AddClient("10.0.0.2:4000");
  EXPECT_TRUE(ListUntil(
      a,
      [&](const auto& all) {
        return !Listed(all, "10.0.0.1:1000", "a") && Listed(all, "10.0.0.2:4000", "b");
      },
      2s));
  EXPECT_EQ(a.Clients(), std::vector<std::string>{"10.0.0.1:-2000"});

  // The entries expire unless refreshed.
  const long ttl = std::stol(redis.Cli({"PTTL", "tolvern:chat:clients:b"}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60000);
  EXPECT_EQ(redis.Cli({"HGET", "tolvern:chat:clients:b", "10.0.0.2:3000"}), "b");

  // Leaving removes the hub's entries at once.
  b.Leave();
  EXPECT_TRUE(ListUntil(
      a, [](const auto& all) { return !HubListed(all, "b"); }, 2s));
}

TEST_F(HubTest, ADeadHubsClientsVanishWithinTheExpiry) {
  RedisServer redis;
  const auto expiry = 1000ms;
  Hub lister(redis.Url(), "chat", "lister", QuickHub(expiry));
  auto dying = std::make_unique<Hub>(redis.Url(), "chat", "dying", QuickHub(expiry));
  dying->AddClient("10.0.0.9:9");
  ASSERT_TRUE(
      ListUntil(lister, [](const auto& all) { return Listed(all, "10.0.0.9:9", "dying"); }));

  // Gone without a word, as a killed process: its connection closes, nothing is removed.
  dying.reset();
  const auto died = std::chrono::steady_clock::now();
  ASSERT_TRUE(ListUntil(
      lister, [](const auto& all) { return !HubListed(all, "dying"); }, 5s));
  // Bounded by the expiry (plus the listing's own turns on a busy machine), not by any sweep.
  EXPECT_LT(std::chrono::steady_clock::now() - died, expiry + 1500ms);
  // Its clients' hash and its hub key expire at about the same moment; the listing that finds
  // the key gone prunes the hub from the set.
  EXPECT_TRUE(ListUntil(
      lister,
      [&](const auto&) {
        return redis.Cli({"SISMEMBER", "tolvern:chat:hubs", "dying"}) == "0";
      },
      5s));
  EXPECT_EQ(redis.Cli({"SISMEMBER", "tolvern:chat:hubs", "lister"}), "1");
}

TEST_F(HubTest, TheHeartbeatAnnouncesEverythingAgainAfterRedisLostIt) {
  RedisServer redis;
  Hub a(redis.Url(), "chat", "a", QuickHub(900ms));
  a.AddClient("10.0.0.1:1");
  a.AddClient("10.0.0.1:2");
  auto both = [](const std::vector<ClusterClient>& all) {
    return Listed(all, "10.0.0.1:1", "a") && Listed(all, "10.0.0.1:2", "a");
  };
  ASSERT_TRUE(ListUntil(a, both));

  // Data lost with the connection still up: back within a heartbeat.
  redis.Cli({"FLUSHALL"});
  EXPECT_EQ(redis.Cli({"EXISTS", "tolvern:chat:hub:a"}), "0");
  EXPECT_TRUE(ListUntil(a, both, 3s));

  // Redis restarted empty: back when the link is.
  redis.Kill();
  ASSERT_TRUE(PumpUntil([&] { return !a.Up(); }));
  a.AddClient("10.0.0.1:3");  // while down: kept, announced on relinking
  redis.Start();
  EXPECT_TRUE(
      ListUntil(a, [&](const auto& all) { return both(all) && Listed(all, "10.0.0.1:3", "a"); }));
  EXPECT_GE(a.GetStatistics().heartbeats, 3u);
}

/// Hubs "a", "b", "c" of cluster "chat", each recording what it receives.
struct ThreeHubs {
  explicit ThreeHubs(const std::string& url) {
    for (const char* name : {"a", "b", "c"}) {
      hubs.push_back(std::make_unique<Hub>(url, "chat", name, QuickHub(60s)));
      got.emplace_back();
      auto* into = &got.back();
      hubs.back()->RelayReceive = [into](const RelayMessage& m) { into->push_back(m); };
    }
  }
  bool Up() const {
    for (const auto& hub : hubs)
      if (!hub->Up()) return false;
    return true;
  }
  std::vector<std::unique_ptr<Hub>> hubs;
  std::deque<std::vector<RelayMessage>> got;  // a deque keeps the addresses handed out
};

TEST_F(HubTest, ABroadcastReachesEveryOtherHubOnceInOrder) {
  RedisServer redis;
  ThreeHubs three(redis.Url());
  ASSERT_TRUE(PumpUntil([&] { return three.Up(); }));
  Hub& a = *three.hubs[0];
  const std::string binary("hi\0!>", 5);
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(a.Broadcast(1001 + i, binary + std::to_string(i), "10.0.0.1:5"));
  ASSERT_TRUE(PumpUntil([&] { return three.got[1].size() == 20 && three.got[2].size() == 20; }));
  ASSERT_TRUE(PumpUntil([&] { return a.GetStatistics().ownIgnored == 20; }));
  EXPECT_TRUE(three.got[0].empty());  // never the sender
  for (int h = 1; h <= 2; ++h) {
    for (int i = 0; i < 20; ++i) {
      const RelayMessage& m = three.got[h][i];
      EXPECT_EQ(m.hub, "a");
      EXPECT_EQ(m.fromClient, "10.0.0.1:5");
      EXPECT_EQ(m.toClient, "");
      EXPECT_TRUE(m.broadcast);
      EXPECT_EQ(m.messageId, 1001 + i);
      EXPECT_EQ(m.text, binary + std::to_string(i));
      EXPECT_EQ(m.epoch, a.Epoch());
      EXPECT_EQ(m.sequence, static_cast<uint64_t>(i + 1));
    }
    EXPECT_EQ(three.hubs[h]->GetStatistics().received, 20u);
    EXPECT_EQ(three.hubs[h]->GetStatistics().missed, 0u);
  }
  EXPECT_TRUE(PumpUntil([&] { return a.GetStatistics().published == 20; }));  // once answered
}

TEST_F(HubTest, ATargetedSendReachesOnlyTheHubNamed) {
  RedisServer redis;
  ThreeHubs three(redis.Url());
  ASSERT_TRUE(PumpUntil([&] { return three.Up(); }));
  ASSERT_TRUE(three.hubs[0]->SendTo("b", "10.0.0.2:7", 1500, "for you"));
  ASSERT_TRUE(three.hubs[2]->SendTo("b", "10.0.0.2:7", 1501, "and this", "10.0.0.3:3"));
  ASSERT_TRUE(PumpUntil([&] { return three.got[1].size() == 2; }));
  // Two senders, two connections: no order between them.
  auto& got = three.got[1];
  if (got[0].hub != "a") std::swap(got[0], got[1]);
  EXPECT_EQ(got[0].hub, "a");
  EXPECT_EQ(got[0].toClient, "10.0.0.2:7");
  EXPECT_EQ(got[0].fromClient, "");
  EXPECT_FALSE(got[0].broadcast);
  EXPECT_EQ(got[1].hub, "c");
  EXPECT_EQ(got[1].text, "and this");
  EXPECT_EQ(got[1].fromClient, "10.0.0.3:3");
  // A broadcast behind them shows that nothing else was on its way to a or c.
  ASSERT_TRUE(three.hubs[1]->Broadcast(1600, "mark"));
  ASSERT_TRUE(PumpUntil([&] { return three.got[0].size() == 1 && three.got[2].size() == 1; }));
  EXPECT_EQ(three.got[0][0].text, "mark");
  EXPECT_EQ(three.got[2][0].text, "mark");
  EXPECT_TOLVERN_ERROR(three.hubs[0]->SendTo("b", "", 1500, "x"), kInvalid);
  EXPECT_TOLVERN_ERROR(three.hubs[0]->SendTo("", "x", 1500, "x"), kInvalid);
}

TEST_F(HubTest, ClustersOfOneNameOnTwoDatabasesStayApart) {
  RedisServer redis;
  const std::string base = "redis://127.0.0.1:" + std::to_string(redis.Port());
  Hub one(base + "/1", "chat", "a", QuickHub(60s));
  Hub alsoOne(base + "/1", "chat", "b", QuickHub(60s));
  Hub two(base + "/2", "chat", "c", QuickHub(60s));
  std::vector<std::string> gotOne, gotTwo;
  alsoOne.RelayReceive = [&](const RelayMessage& m) { gotOne.push_back(m.text); };
  two.RelayReceive = [&](const RelayMessage& m) { gotTwo.push_back(m.text); };
  two.AddClient("10.0.0.2:2");
  ASSERT_TRUE(PumpUntil([&] { return one.Up() && alsoOne.Up() && two.Up(); }));
  ASSERT_TRUE(one.Broadcast(1001, "on one"));
  ASSERT_TRUE(two.Broadcast(1001, "on two"));  // reaches nobody: c is alone on database 2
  ASSERT_TRUE(one.SendTo("c", "10.0.0.2:2", 1001, "to c from one"));  // no hub c on database 1
  ASSERT_TRUE(one.Broadcast(1001, "mark"));
  ASSERT_TRUE(PumpUntil([&] { return gotOne.size() == 2; }));
  EXPECT_EQ(gotOne, (std::vector<std::string>{"on one", "mark"}));
  ASSERT_TRUE(ListUntil(two, [](const auto& all) { return Listed(all, "10.0.0.2:2", "c"); }));
  EXPECT_TRUE(gotTwo.empty());
  EXPECT_FALSE(HubListed(List(one), "c"));
}

TEST_F(HubTest, WhatWasLostWhileRedisWasAwayIsCountedAsMissed) {
  RedisServer redis;
  ThreeHubs three(redis.Url());
  Hub& a = *three.hubs[0];
  Hub& b = *three.hubs[1];
  ASSERT_TRUE(PumpUntil([&] { return three.Up(); }));
  ASSERT_TRUE(a.Broadcast(1001, "before"));
  ASSERT_TRUE(a.SendTo("b", "10.0.0.2:1", 1002, "before"));
  ASSERT_TRUE(PumpUntil([&] { return three.got[1].size() == 2 && three.got[2].size() == 1; }));

  redis.Kill();
  ASSERT_TRUE(PumpUntil([&] { return !a.Up() && !b.Up(); }));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(a.Broadcast(1001, "while away"));
  EXPECT_FALSE(a.SendTo("b", "10.0.0.2:1", 1002, "while away"));
  EXPECT_EQ(a.GetStatistics().publishDropped, 4u);
  redis.Start();
  ASSERT_TRUE(PumpUntil([&] { return three.Up(); }, 10s));

  ASSERT_TRUE(a.Broadcast(1001, "after"));
  ASSERT_TRUE(a.SendTo("b", "10.0.0.2:1", 1002, "after"));
  ASSERT_TRUE(PumpUntil([&] { return three.got[1].size() == 4 && three.got[2].size() == 2; }));
  EXPECT_EQ(three.got[1][3].text, "after");
  EXPECT_EQ(b.GetStatistics().missed, 4u);  // three broadcasts and one targeted send
  EXPECT_EQ(three.hubs[2]->GetStatistics().missed, 3u);
}

TEST_F(HubTest, PayloadsThatAreNotRelayedMessagesAreCountedAndDropped) {
  RedisServer redis;
  Hub a(redis.Url(), "chat", "a", QuickHub(60s));
  Hub x(redis.Url(), "chat", "x", QuickHub(60s));  // a live peer, whose numbers a follows
  RedisLink raw(redis.Url(), QuickLink());
  ASSERT_TRUE(PumpUntil([&] { return a.Up() && x.Up() && raw.Up(); }));
  ASSERT_TRUE(PumpUntil([&] { return a.GetStatistics().peers == 1; }));
  int received = 0;
  a.RelayReceive = [&](const RelayMessage&) { ++received; };
  raw.Publish("tolvern:chat:broadcast", "garbage");
  RelayMessage untargeted;
  untargeted.hub = "x";
  raw.Publish("tolvern:chat:to:a", EncodePayload(untargeted));  // no target client
  RelayMessage replay;
  replay.hub = "x";
  replay.epoch = 5;
  replay.sequence = 2;
  replay.broadcast = true;
  raw.Publish("tolvern:chat:broadcast", EncodePayload(replay));
  raw.Publish("tolvern:chat:broadcast", EncodePayload(replay));  // the same again
  ASSERT_TRUE(PumpUntil([&] { return a.GetStatistics().duplicates == 1; }));
  EXPECT_EQ(a.GetStatistics().undecodable, 2u);
  EXPECT_EQ(received, 1);
}

}  // namespace
