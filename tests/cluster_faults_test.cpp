// Hubs under the faults an operator meets: a silent partition between a hub and Redis (through
// a proxy that stops forwarding without closing, then resumes) in both modes, sends that Redis
// never took, a second live holder of a hub name, and what anyone able to publish on the Redis
// server can send: forged numbers, forged names by the thousand, payloads without the
// cluster's MAC.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cluster/payload.h"
#include "cluster/redis_link.h"
#include "support/cluster_support.h"
#include "support/pump.h"
#include "support/redis_server.h"
#include "support/silent_proxy.h"
#include "tolvern/cluster.h"
#include "tolvern/event_loop.h"

using namespace std::chrono_literals;
using namespace tolvern;
using namespace tolvern::test;
using cluster::EncodePayload;
using cluster::Hub;
using cluster::HubOptions;
using cluster::RelayMessage;

namespace {

/// Options whose deadlines make a silent link show within a second, for tests that run in
/// seconds (the defaults find it within 5 s: see bench/cluster_faults.sh).
HubOptions Fast(bool streams = false, std::chrono::milliseconds expiry = 3000ms) {
  HubOptions options = QuickHub(expiry);
  options.link.probeInterval = 100ms;
  options.link.replyTimeout = 400ms;
  options.link.connectTimeout = 500ms;
  options.streams = streams;
  return options;
}

/// A hub recording the texts it receives.
struct Recorded {
  Recorded(const std::string& url, const std::string& name, const HubOptions& options)
      : hub(std::make_unique<Hub>(url, "chat", name, options)) {
    hub->RelayReceive = [this](const RelayMessage& m) { texts.push_back(m.text); };
    hub->StateChange = [this](bool up, const std::string& why) {
      if (!up) downReasons.push_back(why);
    };
  }
  bool Up() const { return hub->Up(); }
  std::unique_ptr<Hub> hub;
  std::vector<std::string> texts;
  std::vector<std::string> downReasons;
};

std::vector<std::string> Numbered(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

class ClusterFaults : public WithRedis {};

class SilentPartition : public WithRedis, public ::testing::WithParamInterface<bool> {};

// A partition between hub b and Redis that closes nothing: b finds it, says so, and once healed
// is up again only when its subscription carries; what a sent meanwhile reaches b in streams
// mode, and is counted as missed at b with publish/subscribe (by a's heartbeat report, before
// any later message of a).
TEST_P(SilentPartition, IsFoundAndHealedAndWhatWasSentMeanwhileArrivesOrIsCounted) {
  const bool streams = GetParam();
  RedisServer redis;
  SilentProxy proxy(redis.Port());
  Recorded a(redis.Url(), "a", Fast(streams)), b(proxy.RedisUrl(), "b", Fast(streams));
  ASSERT_TRUE(PumpUntil([&] {
    return a.Up() && b.Up() && a.hub->GetStatistics().peers == 1 &&
           b.hub->GetStatistics().peers == 1;
  }));
  ASSERT_TRUE(a.hub->Broadcast(1001, "before"));
  ASSERT_TRUE(PumpUntil([&] { return b.texts.size() == 1; }));

  proxy.Silence();
  ASSERT_TRUE(PumpUntil([&] { return !b.Up(); }, 5s));
  EXPECT_FALSE(b.downReasons.empty());
  const int n = 20;
  for (const std::string& text : Numbered("during ", n)) ASSERT_TRUE(a.hub->Broadcast(1001, text));
  for (const std::string& text : Numbered("to b ", 5))
    ASSERT_TRUE(a.hub->SendTo("b", "10.0.0.2:2", 1002, text));
  ASSERT_TRUE(PumpUntil([&] { return a.hub->GetStatistics().published == 1 + n + 5; }));
  EXPECT_EQ(b.texts.size(), 1u);

  proxy.Resume();
  ASSERT_TRUE(PumpUntil([&] { return b.Up(); }, 5s));
  if (streams) {
    std::vector<std::string> expected{"before"};
    for (const std::string& text : Numbered("during ", n)) expected.push_back(text);
    // The two streams are read side by side: each in order.
    ASSERT_TRUE(PumpUntil([&] { return b.texts.size() == expected.size() + 5; }));
    std::vector<std::string> broadcasts, direct;
    for (const std::string& text : b.texts)
      (text.rfind("to b ", 0) == 0 ? direct : broadcasts).push_back(text);
    EXPECT_EQ(broadcasts, expected);
    EXPECT_EQ(direct, Numbered("to b ", 5));
    EXPECT_EQ(b.hub->GetStatistics().missed, 0u);
  } else {
    // The heartbeat's report tells b of the broadcasts; the targeted sends show at the next one.
    ASSERT_TRUE(PumpUntil([&] { return b.hub->GetStatistics().missed >= uint64_t{n}; }));
    ASSERT_TRUE(a.hub->SendTo("b", "10.0.0.2:2", 1002, "to b after"));
    EXPECT_TRUE(PumpUntil([&] { return b.hub->GetStatistics().missed == uint64_t{n} + 5; }))
        << b.hub->GetStatistics().missed << " reports " << b.hub->GetStatistics().reports;
    EXPECT_EQ(b.hub->GetStatistics().missedByHub.at("a"), uint64_t{n} + 5);
  }
  // Up means delivering: the first message after the heal arrives.
  ASSERT_TRUE(a.hub->Broadcast(1001, "after"));
  ASSERT_TRUE(PumpUntil([&] { return !b.texts.empty() && b.texts.back() == "after"; }));
  EXPECT_EQ(b.hub->GetStatistics().duplicates, 0u);
  EXPECT_GE(b.hub->LinkStatistics().timedOut, 1u);
}

INSTANTIATE_TEST_SUITE_P(BothModes, SilentPartition, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Streams" : "PubSub"; });

// What the sending hub handed over just before its link fell silent is counted as dropped, not
// sent, and never reaches Redis late after the heal; the receiver counts the gap.
TEST_F(ClusterFaults, SendsThatRedisNeverAnsweredAreDroppedNotSentAndNeverArriveLate) {
  RedisServer redis;
  SilentProxy proxy(redis.Port());
  Recorded a(redis.Url(), "a", Fast()), b(proxy.RedisUrl(), "b", Fast());
  ASSERT_TRUE(PumpUntil([&] {
    return a.Up() && b.Up() && a.hub->GetStatistics().peers == 1 &&
           b.hub->GetStatistics().peers == 1;
  }));
  proxy.Silence();
  const int n = 10;
  for (const std::string& text : Numbered("lost ", n)) b.hub->Broadcast(1001, text);
  ASSERT_TRUE(PumpUntil([&] { return !b.Up(); }, 5s));
  auto stats = b.hub->GetStatistics();
  EXPECT_EQ(stats.published, 0u);
  EXPECT_EQ(stats.publishDropped, uint64_t{n});
  EXPECT_EQ(stats.broadcastsDropped, uint64_t{n});
  EXPECT_EQ(stats.publishPending, 0u);

  proxy.Resume();
  ASSERT_TRUE(PumpUntil([&] { return b.Up(); }, 5s));
  ASSERT_TRUE(b.hub->Broadcast(1001, "after"));
  ASSERT_TRUE(PumpUntil([&] { return !a.texts.empty(); }));
  EXPECT_EQ(a.texts, std::vector<std::string>{"after"});
  EXPECT_EQ(a.hub->GetStatistics().missed, uint64_t{n});
}

// Two live instances under one name: the second is refused at once; one that took the name over
// from a hub gone silent past the expiry keeps it when the old one comes back, which says why
// and stops claiming it. The listing shows one set of clients throughout.
TEST_F(ClusterFaults, ASecondLiveHolderOfAHubNameIsRefusedAndTheListingNeverFlips) {
  RedisServer redis;
  SilentProxy proxy(redis.Port());
  const auto expiry = 1500ms;
  Recorded old(proxy.RedisUrl(), "same", Fast(false, expiry));
  old.hub->AddClient("10.0.0.1:1");
  ASSERT_TRUE(PumpUntil([&] { return old.Up(); }));

  Recorded twin(redis.Url(), "same", Fast(false, expiry));
  twin.hub->AddClient("10.0.0.2:2");
  ASSERT_TRUE(PumpUntil([&] { return twin.hub->Refusal() == cluster::HubRefusal::NameHeld; }));
  ASSERT_FALSE(twin.downReasons.empty());
  EXPECT_NE(twin.downReasons.back().find("held by another live instance"), std::string::npos);
  EXPECT_FALSE(twin.Up());

  // The old one falls silent past the expiry; a new one takes the name; the old one comes back.
  cluster::RedisLink watch(redis.Url(), QuickLink());
  proxy.Silence();
  ASSERT_TRUE(ListingUntil(
      watch, "chat", [](const Listing& all) { return all.empty(); }, 10s));
  Recorded replacement(redis.Url(), "same", Fast(false, expiry));
  replacement.hub->AddClient("10.0.0.3:3");
  ASSERT_TRUE(PumpUntil([&] { return replacement.Up(); }));
  const Listing expected{{"10.0.0.3:3", "same"}};
  ASSERT_TRUE(ListingUntil(watch, "chat", [&](const Listing& all) { return all == expected; }));
  proxy.Resume();
  ASSERT_TRUE(PumpUntil([&] { return old.hub->Refusal() == cluster::HubRefusal::NameHeld; }, 10s));
  EXPECT_NE(old.downReasons.back().find("held by another live instance"), std::string::npos);
  for (int i = 0; i < 10; ++i) {  // over several heartbeats
    const auto listing = TryListing(watch, "chat");
    ASSERT_TRUE(listing.has_value());
    EXPECT_EQ(*listing, expected);
    PumpUntil([] { return false; }, 100ms);
  }
  EXPECT_TRUE(replacement.Up());
  EXPECT_EQ(replacement.hub->Refusal(), cluster::HubRefusal::None);
}

/// A raw link publishing payloads on the cluster's channels, as anyone with access to Redis can.
struct Forger {
  explicit Forger(const std::string& url) : link(url, QuickLink()) {}
  void Publish(const std::string& scope, const RelayMessage& m) {
    link.Publish("tolvern:chat:" + scope, EncodePayload(m));
  }
  cluster::RedisLink link;
};

// A forged payload with a's epoch (readable in plain from its hub key) and the largest sequence
// number resets b's state of a instead of silencing a; nothing wraps.
TEST_F(ClusterFaults, AForgedSequenceNumberResetsTheSendersStateAndSilencesNothing) {
  RedisServer redis;
  Recorded a(redis.Url(), "a", Fast()), b(redis.Url(), "b", Fast());
  Forger forger(redis.Url());
  ASSERT_TRUE(PumpUntil(
      [&] { return a.Up() && b.Up() && forger.link.Up() && b.hub->GetStatistics().peers == 1; }));
  ASSERT_TRUE(a.hub->Broadcast(1001, "one"));
  ASSERT_TRUE(PumpUntil([&] { return b.texts.size() == 1; }));
  RelayMessage forged;
  forged.hub = "a";
  forged.epoch = a.hub->Epoch();
  forged.broadcast = true;
  forged.messageId = 1001;
  forged.text = "forged";
  for (const uint64_t sequence : {std::numeric_limits<uint64_t>::max(), uint64_t{7} << 40}) {
    forged.sequence = sequence;
    forger.Publish("broadcast", forged);
  }
  ASSERT_TRUE(PumpUntil([&] { return b.texts.size() == 3; }));
  for (const std::string& text : Numbered("still ", 5)) ASSERT_TRUE(a.hub->Broadcast(1001, text));
  ASSERT_TRUE(PumpUntil([&] { return b.texts.size() == 8; }));
  EXPECT_EQ(std::vector<std::string>(b.texts.begin() + 3, b.texts.end()), Numbered("still ", 5));
  const auto stats = b.hub->GetStatistics();
  EXPECT_EQ(stats.resets, 3u);  // up to the forged number, down to another, back to a's
  EXPECT_EQ(stats.duplicates, 0u);
  EXPECT_EQ(stats.missed, 0u);
}

// Payloads by the thousand under names no live hub has, and membership events with huge IDs:
// raised or dropped, but no state kept beyond a few candidates.
TEST_F(ClusterFaults, ForgedSenderNamesAndEventsKeepNoStateBeyondAFewCandidates) {
  RedisServer redis;
  Recorded b(redis.Url(), "b", Fast(false, 60s));
  Forger forger(redis.Url());
  ASSERT_TRUE(PumpUntil([&] { return b.Up() && forger.link.Up(); }));
  RelayMessage m;
  m.broadcast = true;
  m.messageId = 1001;
  m.epoch = 1;
  m.sequence = 1;
  const int n = 2000;
  for (int i = 0; i < n; ++i) {
    m.hub = "forged-" + std::to_string(i);
    forger.Publish("broadcast", m);
  }
  m.hub = std::string(65000, 'h');  // past the hub-name rule
  forger.Publish("broadcast", m);
  RelayMessage event;
  event.hub = "forged-0";
  event.text = "+";
  event.toClient = std::string(60000, 'c');
  forger.link.Publish("tolvern:chat:members", EncodePayload(event, cluster::PayloadKind::Member));
  ASSERT_TRUE(PumpUntil([&] { return b.hub->GetStatistics().undecodable == 2; }));
  ASSERT_TRUE(PumpUntil([&] { return b.hub->GetStatistics().unknownSenders == uint64_t{n}; }));
  EXPECT_EQ(b.texts.size(), std::size_t{n});
  EXPECT_EQ(b.hub->GetStatistics().peers, 0u);
  EXPECT_TRUE(b.hub->GetStatistics().missedByHub.empty());
}

// With a cluster secret, a payload without its MAC, with another secret's, or moved to another
// hub's channel is dropped and counted; the hubs' own pass.
TEST_F(ClusterFaults, WithASecretOnlyPayloadsThatVerifyAreTaken) {
  RedisServer redis;
  HubOptions options = Fast();
  options.secret = "the cluster's secret";
  Recorded a(redis.Url(), "a", options), b(redis.Url(), "b", options), c(redis.Url(), "c", options);
  Forger forger(redis.Url());
  ASSERT_TRUE(PumpUntil([&] {
    return a.Up() && b.Up() && c.Up() && forger.link.Up() && b.hub->GetStatistics().peers == 2;
  }));
  RelayMessage m;
  m.hub = "a";
  m.epoch = a.hub->Epoch();
  m.broadcast = true;
  m.messageId = 1001;
  m.sequence = 100;
  m.text = "unsigned";
  forger.Publish("broadcast", m);
  m.text = "other secret";
  forger.link.Publish("tolvern:chat:broadcast",
                      cluster::SignPayload(EncodePayload(m), "broadcast", "another secret"));
  m.broadcast = false;
  m.toClient = "10.0.0.2:2";
  m.text = "for c, moved to b";
  forger.link.Publish("tolvern:chat:to:b",
                      cluster::SignPayload(EncodePayload(m), "to:c", options.secret));
  ASSERT_TRUE(a.hub->Broadcast(1001, "signed"));
  ASSERT_TRUE(a.hub->SendTo("b", "10.0.0.2:2", 1002, "signed to b"));
  ASSERT_TRUE(PumpUntil([&] { return b.texts.size() == 2; }));
  EXPECT_EQ(b.texts, (std::vector<std::string>{"signed", "signed to b"}));
  ASSERT_TRUE(PumpUntil([&] { return b.hub->GetStatistics().unverified == 3; }));
  EXPECT_EQ(b.hub->GetStatistics().missed, 0u);
}

}  // namespace
