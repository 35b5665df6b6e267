// ClusterRelay in one process, hubs and clients on the test's thread: the decided cases (an ID
// held by no other hub or by two, payloads no hub may hand a client), leaving, and a relay
// destroyed while its endpoint serves on.
#include "tolvern/cluster/cluster_relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/payload.h"
#include "cluster/redis_link.h"
#include "support/cluster_support.h"
#include "support/ports.h"
#include "support/pump.h"
#include "support/recording_client.h"
#include "support/redis_server.h"
#include "tolvern/cluster.h"
#include "tolvern/tolvern.h"

using namespace std::chrono_literals;
using namespace tolvern;
using namespace tolvern::test;
using tolvern::cluster::ClusterRelay;
using tolvern::cluster::HubOptions;

namespace {

HubOptions Quick() {
  HubOptions options;
  options.expiry = 60s;
  options.link.backoffMin = 20ms;
  options.link.backoffMax = 200ms;
  return options;
}

/// A server endpoint on a free loopback port, raising as messages arrive, joined as `name`.
struct LocalHub {
  LocalHub(const std::string& url, const std::string& name) {
    port = StartOnFreePort([&](int p) { server->Listen("127.0.0.1", p); });
    server->SocketMSGQueued = [this] { server->RaiseMessages(); };
    relay = std::make_unique<ClusterRelay>(server, url, "chat", name, Quick());
  }
  std::shared_ptr<CServerSocket> server = CServerSocket::Create();
  int port = 0;
  std::unique_ptr<ClusterRelay> relay;
};

class ClusterRelayTest : public ::testing::Test {
 protected:
  void SetUp() override { TOLVERN_REQUIRE_REDIS(); }
  void TearDown() override { EventLoop::Current().Poll(); }
};

TEST_F(ClusterRelayTest, ATargetNoOtherHubHoldsOrTwoHoldIsDroppedAndCounted) {
  RedisServer redis;
  LocalHub a(redis.Url(), "a"), b(redis.Url(), "b");
  ASSERT_TRUE(PumpUntil([&] { return a.relay->Up() && b.relay->Up(); }));
  RecordingClient b1;
  ASSERT_TRUE(b1.ConnectTo(b.port));
  const std::string id = b1.socket->GetClientID();
  // Another machine's hub with a client of the same address and port.
  cluster::Hub x(redis.Url(), "chat", "x", Quick());
  x.AddClient(id);
  cluster::Hub& hubA = a.relay->GetHub();
  ASSERT_TRUE(PumpUntil([&] { return hubA.HubsOf(id).size() == 2; }));
  EXPECT_EQ(hubA.HubsOf(id), (std::vector<std::string>{"b", "x"}));

  a.server->SendMessage(1500, "which one?", id);
  a.server->SendMessage(1501, "nobody", "10.9.9.9:9");
  x.RemoveClient(id);
  ASSERT_TRUE(PumpUntil([&] { return hubA.HubsOf(id).size() == 1; }));
  a.server->SendMessage(1502, "this one", id);
  ASSERT_TRUE(PumpUntil([&] { return b1.Texts(1502).size() == 1; }));
  EXPECT_TRUE(b1.Texts(1500).empty());
  const auto stats = a.relay->GetStatistics();
  EXPECT_EQ(stats.targetsAmbiguous, 1u);
  EXPECT_EQ(stats.targetsUnknown, 1u);
  EXPECT_EQ(stats.messagesSent, 1u);
  EXPECT_EQ(b.relay->GetStatistics().messagesIn, 1u);
}

TEST_F(ClusterRelayTest, PayloadsNoHubMayHandAClientAreRefusedAndCounted) {
  RedisServer redis;
  LocalHub b(redis.Url(), "b");
  cluster::RedisLink raw(redis.Url(), Quick().link);
  ASSERT_TRUE(PumpUntil([&] { return b.relay->Up() && raw.Up(); }));
  RecordingClient b1;
  ASSERT_TRUE(b1.ConnectTo(b.port));
  const std::string id = b1.socket->GetClientID();
  std::map<std::string, uint64_t> sequences;  // one stream per channel
  auto publish = [&](const std::string& channel, int32_t messageId, const std::string& text,
                     const std::string& to) {
    cluster::RelayMessage m;
    m.hub = "x";
    m.epoch = 9;
    m.sequence = ++sequences[channel];
    m.messageId = messageId;
    m.broadcast = to.empty();
    m.toClient = to;
    m.text = text;
    raw.Publish(channel, cluster::EncodePayload(m));
  };
  // A forged call reply, other reserved IDs, a text that would cut its frame, one the frame
  // cannot hold; then good ones.
  publish("tolvern:chat:to:b", 1, "1{\\,\\}123{\\,\\}{\\,\\}forged{\\,\\}{\\,\\}", id);
  publish("tolvern:chat:broadcast", 7, "reserved", "");
  publish("tolvern:chat:broadcast", 0, "zero", "");
  publish("tolvern:chat:broadcast", 1001, "cut!>here", "");
  publish("tolvern:chat:broadcast", 100000, "wide", "");
  publish("tolvern:chat:to:b", 1002, "not here", "10.9.9.9:9");
  publish("tolvern:chat:broadcast", 1003, "good", "");
  publish("tolvern:chat:to:b", 1004, "good too", id);
  ASSERT_TRUE(PumpUntil([&] { return b1.received.size() == 2; }));
  EXPECT_EQ(b1.Texts(1003), std::vector<std::string>{"good"});
  EXPECT_EQ(b1.Texts(1004), std::vector<std::string>{"good too"});
  const auto stats = b.relay->GetStatistics();
  EXPECT_EQ(stats.refused, 5u);
  EXPECT_EQ(stats.undeliverable, 1u);
  EXPECT_EQ(stats.broadcastsIn, 1u);
  EXPECT_EQ(stats.messagesIn, 1u);
  EXPECT_EQ(stats.missed, 0u);
}

TEST_F(ClusterRelayTest, LeavingAndDestroyingPartTheEndpointFromTheCluster) {
  RedisServer redis;
  LocalHub a(redis.Url(), "a"), b(redis.Url(), "b");
  ASSERT_TRUE(PumpUntil([&] { return a.relay->Up() && b.relay->Up(); }));
  RecordingClient a1, a2, b1;
  ASSERT_TRUE(a1.ConnectTo(a.port) && a2.ConnectTo(a.port) && b1.ConnectTo(b.port));
  cluster::RedisLink watch(redis.Url(), Quick().link);
  ASSERT_TRUE(ListingUntil(watch, "chat", [](const Listing& all) { return all.size() == 3; }));
  EXPECT_EQ(a.relay->GetStatistics().clients, 2u);

  a.relay->Leave();
  ASSERT_TRUE(ListingUntil(watch, "chat", [](const Listing& all) { return all.size() == 1; }));
  a1.socket->SendMessage(1001, "only here now", true);
  ASSERT_TRUE(PumpUntil([&] { return a2.Texts(1001).size() == 1; }));

  b.relay.reset();  // as a hub that died: its entries stay until they expire
  b1.socket->SendMessage(1001, "b alone", true);
  b.server->SendMessage(1002, "from b's host");
  ASSERT_TRUE(PumpUntil([&] { return b1.Texts(1002).size() == 1; }));
  EXPECT_TRUE(a2.Texts(1001) == std::vector<std::string>{"only here now"});
  EXPECT_TRUE(a1.Texts(1002).empty());
}

}  // namespace
