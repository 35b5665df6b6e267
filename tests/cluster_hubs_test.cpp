// Hubs in processes of their own (tests/helpers/cluster_hub.cpp), joined through a redis-server
// the test starts, with client endpoints of the test's own on each: broadcasts and targeted
// sends cross once and in order, a hub killed with SIGKILL leaves the listing within the expiry
// while the others go on, and a Redis restart is relinked with what it lost counted.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/redis_link.h"
#include "support/cluster_support.h"
#include "support/process.h"
#include "support/pump.h"
#include "support/recording_client.h"
#include "support/redis_server.h"
#include "tolvern/cluster.h"
#include "tolvern/tolvern.h"

using namespace std::chrono_literals;
using namespace tolvern;
using namespace tolvern::test;

namespace {

/// One hub process of cluster "chat".
struct HubProcess {
  HubProcess(const std::string& url, const std::string& name, std::chrono::milliseconds expiry)
      : name(name) {
    process = StartListening(TOLVERN_CLUSTER_HUB,
                             {url, "chat", name, "{port}", std::to_string(expiry.count())},
                             "listening on", port);
  }
  /// Waits for the next "cluster up" (or "cluster down") line.
  bool Await(const std::string& state) {
    return process->WaitForLine("cluster " + state, 15s).has_value();
  }
  std::string name;
  int port = 0;
  std::unique_ptr<Process> process;
};

/// A client of the test's own, connected to `hub`.
struct Client : RecordingClient {
  explicit Client(const HubProcess& hub) { connected = ConnectTo(hub.port); }
  std::string Id() const { return socket->GetClientID(); }
  /// Calls the hub's host (see cluster_hub.cpp).
  std::string Call(int32_t rpc, const ValueList& params) {
    std::shared_ptr<CDataSet> returned;
    return socket->RPC(rpc, 10, returned, params);
  }
  /// The hub's statistics, by name.
  std::map<std::string, long long> Stats() {
    std::map<std::string, long long> out;
    const std::string text = Call(8, {});
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find(';', at);
      const std::string item = text.substr(at, end - at);
      const std::size_t equals = item.find('=');
      if (equals != std::string::npos)
        out[item.substr(0, equals)] = std::stoll(item.substr(equals + 1));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }
  bool connected = false;
};

std::vector<std::string> Numbered(const std::string& prefix, int count) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back(prefix + std::to_string(i));
  return texts;
}

class ClusterHubs : public ::testing::Test {
 protected:
  void SetUp() override { TOLVERN_REQUIRE_REDIS(); }
  void TearDown() override { EventLoop::Current().Poll(); }
};

TEST_F(ClusterHubs, BroadcastsAndTargetedSendsCrossOnceInOrderNeverToTheSender) {
  RedisServer redis;
  HubProcess a(redis.Url(), "a", 60s), b(redis.Url(), "b", 60s), c(redis.Url(), "c", 60s);
  ASSERT_TRUE(a.Await("up") && b.Await("up") && c.Await("up"));
  Client a1(a), a2(a), b1(b), b2(b), c1(c), c2(c);
  for (const Client* client : {&a1, &a2, &b1, &b2, &c1, &c2}) ASSERT_TRUE(client->connected);

  cluster::RedisLink watch(redis.Url(), QuickLink());
  ASSERT_TRUE(ListingUntil(watch, "chat", [&](const Listing& all) {
    return all.size() == 6 && Listed(all, a1.Id(), "a") && Listed(all, a2.Id(), "a") &&
           Listed(all, b1.Id(), "b") && Listed(all, b2.Id(), "b") && Listed(all, c1.Id(), "c") &&
           Listed(all, c2.Id(), "c");
  }));
  // Each hub's directory knows the others' clients (from the members channel).
  ASSERT_TRUE(PumpUntil([&] {
    return a1.Call(9, {b2.Id()}) == "b" && c2.Call(9, {a1.Id()}) == "a" &&
           a1.Call(9, {a2.Id()}).empty();  // its own are not in it
  }));

  // Two senders on two hubs at once.
  const int n = 50;
  for (int i = 0; i < n; ++i) {
    a1.socket->SendMessage(1001, "a1 #" + std::to_string(i), true);
    b1.socket->SendMessage(1002, "b1 #" + std::to_string(i), true);
  }
  const auto fromA1 = Numbered("a1 #", n), fromB1 = Numbered("b1 #", n);
  ASSERT_TRUE(PumpUntil(
      [&] {
        return a1.Texts(1002).size() == n && a2.Texts(1001).size() == n &&
               a2.Texts(1002).size() == n && b1.Texts(1001).size() == n &&
               b2.Texts(1001).size() == n && b2.Texts(1002).size() == n &&
               c1.Texts(1001).size() == n && c1.Texts(1002).size() == n &&
               c2.Texts(1001).size() == n && c2.Texts(1002).size() == n;
      },
      20s));
  for (const Client* client : {&a2, &b2, &c1, &c2}) {
    EXPECT_EQ(client->Texts(1001), fromA1);
    EXPECT_EQ(client->Texts(1002), fromB1);
  }
  EXPECT_EQ(a1.Texts(1002), fromB1);
  EXPECT_EQ(b1.Texts(1001), fromA1);

  // Targeted sends of the hosts: a's to b2, c's to a1, and one to an ID no hub holds.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(a1.Call(7, {b2.Id(), "1500", "to b2 #" + std::to_string(i)}), "sent");
    EXPECT_EQ(c2.Call(7, {a1.Id(), "1501", "to a1 #" + std::to_string(i)}), "sent");
  }
  EXPECT_EQ(a1.Call(7, {"10.9.9.9:9", "1502", "to nobody"}), "sent");
  ASSERT_TRUE(
      PumpUntil([&] { return b2.Texts(1500).size() == 10 && a1.Texts(1501).size() == 10; }));
  EXPECT_EQ(b2.Texts(1500), Numbered("to b2 #", 10));
  EXPECT_EQ(a1.Texts(1501), Numbered("to a1 #", 10));
  for (const auto& m : b2.received) {
    if (m->MessageID() == 1500) {
      EXPECT_FALSE(m->Broadcast());
    }
  }
  // A broadcast from c behind them: once everyone has it, nothing else was on its way.
  c1.socket->SendMessage(1600, "mark", true);
  ASSERT_TRUE(PumpUntil([&] {
    for (const Client* client : {&a1, &a2, &b1, &b2, &c2})
      if (client->Texts(1600).size() != 1) return false;
    return true;
  }));
  for (const Client* client : {&a1, &a2, &b1, &b2, &c1, &c2}) {
    const bool b2Itself = client == &b2, a1Itself = client == &a1;
    EXPECT_EQ(client->Texts(1500).size(), b2Itself ? 10u : 0u);
    EXPECT_EQ(client->Texts(1501).size(), a1Itself ? 10u : 0u);
    EXPECT_TRUE(client->Texts(1502).empty());
  }
  EXPECT_TRUE(c1.Texts(1600).empty());  // never to the sender

  auto statsA = a1.Stats(), statsB = b1.Stats(), statsC = c1.Stats();
  EXPECT_EQ(statsA["broadcastsSent"], n);
  EXPECT_EQ(statsA["messagesSent"], 10);
  EXPECT_EQ(statsA["targetsUnknown"], 1);
  EXPECT_EQ(statsB["messagesIn"], 10);
  EXPECT_EQ(statsB["broadcastsIn"], n + 1);  // a1's and c1's mark
  EXPECT_EQ(statsB["deliveries"], 2 * (n + 1));
  EXPECT_EQ(statsC["broadcastsIn"], 2 * n);
  for (auto* stats : {&statsA, &statsB, &statsC}) {
    EXPECT_EQ((*stats)["missed"], 0);
    EXPECT_EQ((*stats)["sendsDropped"], 0);
    EXPECT_EQ((*stats)["refused"], 0);
  }

  // A client that leaves leaves the listing at once.
  b1.socket->CloseSocket();
  const std::string b1Id = b1.Id();
  EXPECT_TRUE(ListingUntil(
      watch, "chat", [&](const Listing& all) { return all.size() == 5 && !Listed(all, b1Id, "b"); },
      5s));
}

TEST_F(ClusterHubs, AHubKilledLeavesTheListingWithinTheExpiryWhileTheOthersGoOn) {
  RedisServer redis;
  const auto expiry = 2000ms;
  HubProcess a(redis.Url(), "a", expiry), b(redis.Url(), "b", expiry), c(redis.Url(), "c", expiry);
  ASSERT_TRUE(a.Await("up") && b.Await("up") && c.Await("up"));
  Client a1(a), b1(b), c1(c), c2(c);
  cluster::RedisLink watch(redis.Url(), QuickLink());
  ASSERT_TRUE(ListingUntil(watch, "chat", [&](const Listing& all) { return all.size() == 4; }));

  const std::string c1Id = c1.Id();
  c.process->Signal(SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil([&] { return c1.closes == 1 && c2.closes == 1; }));
  ASSERT_TRUE(ListingUntil(
      watch, "chat", [&](const Listing& all) { return !HubListed(all, "c") && all.size() == 2; },
      expiry + 10s));
  const auto gone = std::chrono::steady_clock::now() - killed;
  // Within the expiry, with room for a busy machine (the listing is taken every 20 ms).
  const auto goneMs = std::chrono::duration_cast<std::chrono::milliseconds>(gone).count();
  EXPECT_LT(gone, expiry + 3s) << goneMs;
  std::cout << "[ cluster  ] a killed hub's clients left the listing " << goneMs
            << " ms after the kill (expiry " << expiry.count() << " ms)\n";

  // The others go on serving, and their directories drop c's clients too.
  a1.socket->SendMessage(1001, "still here", true);
  ASSERT_TRUE(PumpUntil([&] { return b1.Texts(1001).size() == 1; }));
  EXPECT_EQ(b1.Texts(1001).front(), "still here");
  ASSERT_TRUE(PumpUntil([&] { return a1.Call(9, {c1Id}).empty(); }, 10s));
  EXPECT_EQ(a1.Call(7, {c1Id, "1500", "to a gone hub"}), "sent");
  EXPECT_EQ(a1.Stats()["targetsUnknown"], 1);
}

TEST_F(ClusterHubs, ARestartedRedisIsRelinkedAndWhatItLostIsCounted) {
  RedisServer redis;
  HubProcess a(redis.Url(), "a", 3s), b(redis.Url(), "b", 3s);
  ASSERT_TRUE(a.Await("up") && b.Await("up"));
  Client a1(a), a2(a), b1(b);
  cluster::RedisLink watch(redis.Url(), QuickLink());
  ASSERT_TRUE(ListingUntil(watch, "chat", [&](const Listing& all) { return all.size() == 3; }));
  ASSERT_TRUE(PumpUntil([&] { return a1.Call(9, {b1.Id()}) == "b"; }));
  a1.socket->SendMessage(1001, "before", true);
  EXPECT_EQ(a1.Call(7, {b1.Id(), "1500", "before, to b1"}), "sent");
  ASSERT_TRUE(PumpUntil([&] { return b1.Texts(1001).size() == 1 && b1.Texts(1500).size() == 1; }));

  redis.Kill();
  ASSERT_TRUE(a.Await("down") && b.Await("down"));
  // Local traffic never waits for Redis.
  for (int i = 0; i < 3; ++i) a1.socket->SendMessage(1001, "away #" + std::to_string(i), true);
  EXPECT_EQ(a1.Call(7, {b1.Id(), "1500", "away, to b1"}), "sent");
  ASSERT_TRUE(PumpUntil([&] { return a2.Texts(1001).size() == 4; }));
  EXPECT_EQ(a2.Texts(1001), (std::vector<std::string>{"before", "away #0", "away #1", "away #2"}));

  redis.Start();
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(a.Await("up") && b.Await("up"));
  a1.socket->SendMessage(1001, "after", true);
  ASSERT_TRUE(PumpUntil([&] { return b1.Texts(1001).size() == 2; }, 10s));
  const auto resumed = std::chrono::steady_clock::now() - restarted;
  EXPECT_LT(resumed, 10s);
  EXPECT_EQ(b1.Texts(1001), (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(a1.Call(7, {b1.Id(), "1500", "after, to b1"}), "sent");
  ASSERT_TRUE(PumpUntil([&] { return b1.Texts(1500).size() == 2; }));
  EXPECT_EQ(b1.Texts(1500), (std::vector<std::string>{"before, to b1", "after, to b1"}));

  // Not silently taken as delivered: a counts what it could not send, b the gaps it saw.
  auto statsA = a1.Stats(), statsB = b1.Stats();
  EXPECT_EQ(statsA["sendsDropped"], 4);
  EXPECT_EQ(statsA["linkLost"], 1);
  EXPECT_EQ(statsB["missed"], 4);  // three broadcasts and one targeted send
  // The hubs announce their clients again to the new Redis.
  EXPECT_TRUE(ListingUntil(watch, "chat", [&](const Listing& all) { return all.size() == 3; }));
  std::cout << "[ cluster  ] traffic resumed "
            << std::chrono::duration_cast<std::chrono::milliseconds>(resumed).count()
            << " ms after Redis restarted\n";
}

}  // namespace
