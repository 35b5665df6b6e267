// The cluster library against a real redis-server of the test's own: the Redis link (state,
// commands, publish/subscribe, relinking after Redis restarts, bounds, destruction at any
// moment), the relay payload, and hub membership and relaying.
#include "tolvern/cluster.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error_matchers.h"
#include "support/ports.h"
#include "support/pump.h"
#include "support/redis_server.h"
#include "tolvern/event_loop.h"

using namespace std::chrono_literals;
using tolvern::EventLoop;
using tolvern::cluster::ClusterClient;
using tolvern::cluster::DecodeRelay;
using tolvern::cluster::EncodeRelay;
using tolvern::cluster::Hub;
using tolvern::cluster::HubOptions;
using tolvern::cluster::MaskRedisUrl;
using tolvern::cluster::RedisLink;
using tolvern::cluster::RedisLinkOptions;
using tolvern::cluster::RedisReply;
using tolvern::cluster::RedisUrl;
using tolvern::cluster::RelayMessage;
using tolvern::test::PumpUntil;
using tolvern::test::RedisServer;

namespace {

// The one error number expected for each refusal checked here: bad URLs and names, forbidden
// commands, and messages that cannot be encoded.
constexpr int32_t kInvalid = tolvern::errc::kInvalidCall;

// Relinking waits up to the backoff's ceiling; these tests use a short one.
RedisLinkOptions QuickLink() {
  RedisLinkOptions options;
  options.backoffMin = 20ms;
  options.backoffMax = 200ms;
  return options;
}

// The expiry decides what a test can observe: about a second lets a test watch entries vanish or a
// heartbeat restore them, while 60s keeps both out of the way, so that what a listing shows comes
// from the calls just made.
HubOptions QuickHub(std::chrono::milliseconds expiry = 1000ms) {
  HubOptions options;
  options.expiry = expiry;
  options.link = QuickLink();
  return options;
}

/// Sends `args` and pumps the loop until the reply; a None reply when none came in time.
RedisReply Await(RedisLink& link, std::vector<std::string> args) {
  // An optional keeps "not answered yet" apart from an answer of type None, which is what a
  // handler gets when the link refuses or loses its command. A caller of Await cannot tell such an
  // answer from a timeout; both fail a check for any other type.
  std::optional<RedisReply> got;
  link.Command(std::move(args), [&](const RedisReply& reply) { got = reply; });
  if (!PumpUntil([&] { return got.has_value(); })) return RedisReply{};
  return *got;
}

/// The cluster's listing through `hub`; nullopt when Redis could not be asked.
std::optional<std::vector<ClusterClient>> TryList(Hub& hub) {
  std::optional<std::vector<ClusterClient>> got;
  // Set apart from `got`, since a listing that failed must end the wait too. With `got` alone, a
  // Redis that is down would look like a callback that never came and be recorded as a test
  // failure.
  bool done = false;
  hub.ListClients([&](bool ok, const std::vector<ClusterClient>& clients) {
    done = true;
    if (ok) got = clients;
  });
  EXPECT_TRUE(PumpUntil([&] { return done; }));
  return got;
}

// For use where Redis must be reachable. A failed listing is recorded and becomes an empty vector,
// so the caller's comparison goes on without reading an empty optional.
std::vector<ClusterClient> List(Hub& hub) {
  auto got = TryList(hub);
  EXPECT_TRUE(got.has_value());
  return got.value_or(std::vector<ClusterClient>{});
}

/// Lists until `match` holds for a listing (each listing awaited), or the deadline.
bool ListUntil(Hub& hub, const std::function<bool(const std::vector<ClusterClient>&)>& match,
               std::chrono::milliseconds timeout = 10s) {
  // The deadline is looked at only between listings, so one slow listing can carry the call past
  // `timeout`. A listing that failed counts as no match and is tried again, which lets this wait
  // across a Redis restart.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto listing = TryList(hub);
    if (listing && match(*listing)) return true;
    // The hubs live on this same thread, so their timers and sockets advance only while the loop
    // runs. The turn also spaces the listings out by up to 20 ms.
    EventLoop::Current().RunOne(20ms);
  }
  return false;
}

// Compares the pair, not the ID alone: two hubs may each hold a client with the same address and
// port, and the listing shows both.
bool Contains(const std::vector<ClusterClient>& clients, const std::string& id,
              const std::string& hub) {
  for (const auto& client : clients)
    if (client.clientId == id && client.hub == hub) return true;
  return false;
}

bool HasHub(const std::vector<ClusterClient>& clients, const std::string& hub) {
  for (const auto& client : clients)
    if (client.hub == hub) return true;
  return false;
}

// Tests needing Redis skip where redis-server is missing, except in CI, which must run them.
class WithRedis : public ::testing::Test {
 protected:
  // Both FAIL and GTEST_SKIP return from SetUp, and GoogleTest then leaves the test body out, so
  // no test here starts a RedisServer without a program to run.
  void SetUp() override {
    if (RedisServer::Program().empty()) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string(ci) == "true") FAIL() << "redis-server is not installed";
      GTEST_SKIP() << "redis-server is not installed";
    }
  }
  // The test's own links and hubs are gone by now. One more turn lets what they left queued run
  // here and not in the middle of the next test, which shares the thread's loop.
  void TearDown() override { EventLoop::Current().Poll(); }
};

// --- URLs ------------------------------------------------------------------------------------

TEST(RedisUrlTest, ReadsEveryForm) {
  struct Case {
    std::string url, host, user, password;
    int port, db;
  };
  // A missing port reads as 6379 and a missing database as 0. The scheme matches in any case,
  // percent escapes are decoded after the split (p%40ss%3Aw%2Frd becomes p@ss:w/rd), and the
  // brackets of an IPv6 address are not part of the host.
  const Case cases[] = {
      {"redis://127.0.0.1:6379", "127.0.0.1", "", "", 6379, 0},
      {"redis://localhost", "localhost", "", "", 6379, 0},
      {"REDIS://h:1/", "h", "", "", 1, 0},
      {"redis://:secret@h:7000/3", "h", "", "secret", 7000, 3},
      {"redis://hubs:secret@h:7000/15", "h", "hubs", "secret", 7000, 15},
      {"redis://:p%40ss%3Aw%2Frd@h", "h", "", "p@ss:w/rd", 6379, 0},
      {"redis://:a@b@h:1", "h", "", "a@b", 1, 0},  // the last "@" ends the user information
      {"redis://[::1]:6380/2", "::1", "", "", 6380, 2},
      {"redis://[::1]", "::1", "", "", 6379, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const RedisUrl url = RedisUrl::Parse(c.url);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.user, c.user);
    EXPECT_EQ(url.password, c.password);
    EXPECT_EQ(url.db, c.db);
  }
}

TEST(RedisUrlTest, RefusesWhatIsNotAUrlWithoutShowingThePassword) {
  // Several cases carry the word "topsecret" in the password's place, so that the search in the
  // error text means something. One has user information without a colon, which is refused and not
  // read as a user name; ports 0 and 65536 sit just outside the range.
  const char* cases[] = {
      "",
      "http://h",
      "rediss://:topsecret@h",
      "redis://",
      "redis://:topsecret@",
      "redis://h:0",
      "redis://h:65536",
      "redis://h:x",
      "redis://h:",
      "redis://h/x",
      "redis://topsecret@h",
      "redis://:@h",
      "redis://:top%zzsecret@h",
      "redis://[::1:6379",
      "redis://h?db=1",
      "redis://h h:1",
  };
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    try {
      RedisUrl::Parse(url);
      ADD_FAILURE() << "accepted";
    } catch (const tolvern::Error& e) {
      EXPECT_EQ(e.Number(), kInvalid);
      EXPECT_EQ(e.Description().find("topsecret"), std::string::npos) << e.Description();
      EXPECT_NE(e.Description().find("Invalid Redis URL"), std::string::npos);
    }
  }
  // The constructor parses the URL itself and throws at once, so a bad URL never becomes a link
  // that keeps retrying. No server is needed to show it.
  EXPECT_TOLVERN_ERROR(RedisLink("redis://:topsecret@"), kInvalid);
}

// Masked() writes out the parsed URL, so the default port appears (h becomes h:6379). MaskRedisUrl
// works on the raw text: it adds nothing and returns text that is no URL unchanged, which makes it
// usable on input that Parse would refuse.
TEST(RedisUrlTest, MasksThePassword) {
  EXPECT_EQ(RedisUrl::Parse("redis://:secret@h:1/2").Masked(), "redis://:****@h:1/2");
  EXPECT_EQ(RedisUrl::Parse("redis://u:secret@h").Masked(), "redis://u:****@h:6379");
  EXPECT_EQ(RedisUrl::Parse("redis://[::1]:5").Masked(), "redis://[::1]:5");
  EXPECT_EQ(MaskRedisUrl("redis://:secret@h:1/2"), "redis://:****@h:1/2");
  // The first colon ends the user name, so "se:cret" is hidden whole.
  EXPECT_EQ(MaskRedisUrl("redis://u:se:cret@h"), "redis://u:****@h");
  // Without a colon the part before the "@" could be a password put in the wrong place, so all of
  // it is hidden.
  EXPECT_EQ(MaskRedisUrl("redis://secret@h"), "redis://****@h");
  EXPECT_EQ(MaskRedisUrl("redis://h:1/x@y"), "redis://h:1/x@y");  // "@" after the host
  EXPECT_EQ(MaskRedisUrl("no url"), "no url");
}

// --- the relay payload -----------------------------------------------------------------------

RelayMessage Sample() {
  // Values that show up a careless encoding: a negative message ID, numbers whose bytes all differ
  // so that a swapped order is seen, a sequence with its top bit set, and a text with NUL, line
  // ends and 0xff bytes. The length 9 is given because the NUL would otherwise end the literal
  // after "a".
  RelayMessage m;
  m.hub = "hub-a";
  m.fromClient = "10.0.0.7:-15536";
  m.toClient = "10.0.0.9:1043";
  m.messageId = -7;
  m.broadcast = true;
  m.text = std::string("a\0b!>\r\n<!", 9) + std::string(300, '\xff');
  m.epoch = 0x0123456789abcdefULL;
  m.sequence = 0xfedcba9876543210ULL;
  return m;
}

// Uses EXPECT throughout, so one run shows all the fields that differ and not just the first.
void ExpectSame(const RelayMessage& a, const RelayMessage& b) {
  EXPECT_EQ(a.hub, b.hub);
  EXPECT_EQ(a.fromClient, b.fromClient);
  EXPECT_EQ(a.toClient, b.toClient);
  EXPECT_EQ(a.messageId, b.messageId);
  EXPECT_EQ(a.broadcast, b.broadcast);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.epoch, b.epoch);
  EXPECT_EQ(a.sequence, b.sequence);
}

TEST(RelayPayloadTest, RoundTripsEveryFieldBinarySafe) {
  RelayMessage m = Sample();
  RelayMessage back;
  ASSERT_TRUE(DecodeRelay(EncodeRelay(m), back));
  ExpectSame(m, back);

  // The second round empties each part that may be empty. Only the hub's name is left behind the
  // header, so the size check proves that nothing else is added: five bytes for "hub-a".
  m.fromClient.clear();
  m.toClient.clear();
  m.text.clear();
  m.broadcast = false;
  m.messageId = 2147483647;
  const std::string payload = EncodeRelay(m);
  EXPECT_EQ(payload.size(), tolvern::cluster::kRelayHeaderSize + m.hub.size());
  EXPECT_EQ(payload.substr(0, 4), "TVR1");
  // `back` still holds the first message here. Decoding must overwrite the old sender, target and
  // text with empty strings, or the comparison fails.
  ASSERT_TRUE(DecodeRelay(payload, back));
  ExpectSame(m, back);
}

TEST(RelayPayloadTest, RefusesEverythingThatIsNotExactlyAPayload) {
  const std::string good = EncodeRelay(Sample());
  RelayMessage out;
  // Cuts the payload at each length from 0 to one byte short, so a missing bounds check on any
  // field would be met by some size.
  for (std::size_t size = 0; size < good.size(); ++size)
    EXPECT_FALSE(DecodeRelay(good.substr(0, size), out)) << "cut to " << size;
  EXPECT_FALSE(DecodeRelay(good + "x", out));

  // Works on a fresh copy each time, so each refusal below has exactly one changed byte as its
  // cause.
  auto altered = [&](std::size_t at, char value) {
    std::string copy = good;
    copy[at] = value;
    return copy;
  };
  EXPECT_FALSE(DecodeRelay(altered(0, 'X'), out));      // format
  EXPECT_FALSE(DecodeRelay(altered(3, '2'), out));      // version
  EXPECT_FALSE(DecodeRelay(altered(4, '\x03'), out));   // a flag this version does not know
  EXPECT_FALSE(DecodeRelay(altered(31, '\x7f'), out));  // a text length past the end
  RelayMessage noHub = Sample();
  noHub.hub = "x";
  std::string empty = EncodeRelay(noHub);
  // The two lengths change together so that their sum stays the same: 1 and 15 become 0 and 16.
  // The total still fits the payload, which leaves the empty hub name as the only ground for
  // refusal.
  empty[26] = 0;  // hub length 0, the byte counted as the sender's
  empty[28] = static_cast<char>(empty[28] + 1);
  EXPECT_FALSE(DecodeRelay(empty, out));
}

TEST(RelayPayloadTest, EncodeRefusesWhatCannotTravel) {
  RelayMessage m = Sample();
  m.hub.clear();
  EXPECT_TOLVERN_ERROR(EncodeRelay(m), kInvalid);
  m = Sample();
  // One byte more than a 16-bit length can count. The 65535 below is the largest that fits, and it
  // must also survive decoding.
  m.fromClient.assign(65536, 'x');
  EXPECT_TOLVERN_ERROR(EncodeRelay(m), kInvalid);
  m.fromClient.assign(65535, 'x');
  RelayMessage back;
  EXPECT_TRUE(DecodeRelay(EncodeRelay(m), back));
}

// --- the link ----------------------------------------------------------------------------------

class RedisLinkTest : public WithRedis {};

TEST_F(RedisLinkTest, ComesUpRaisesTheStateEventAndCarriesBinaryValues) {
  RedisServer redis;
  RedisLink link(redis.Url(), QuickLink());
  std::vector<std::pair<bool, std::string>> states;
  // Assigning the handler after construction is early enough: the link does its connecting from
  // the loop, which has not run yet, so the first event cannot be missed.
  link.StateChange = [&](bool up, const std::string& why) { states.emplace_back(up, why); };
  EXPECT_FALSE(link.Up());  // nothing is waited for
  ASSERT_TRUE(PumpUntil([&] { return link.Up(); }));
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states[0].first);
  EXPECT_NE(states[0].second.find(redis.Url()), std::string::npos) << states[0].second;

  // The bytes imitate Redis's own protocol: "$-1" with a line end is a nil reply and "*" begins an
  // array. A reader that looked for line ends instead of counting the announced length would break
  // here.
  const std::string value("\0\r\n$-1\r\n*\xff", 10);
  EXPECT_EQ(Await(link, {"SET", "k", value}).type, RedisReply::Type::Status);
  RedisReply got = Await(link, {"GET", "k"});
  EXPECT_EQ(got.type, RedisReply::Type::String);
  EXPECT_EQ(got.text, value);
  EXPECT_EQ(Await(link, {"GET", "missing"}).type, RedisReply::Type::Nil);
  EXPECT_EQ(Await(link, {"NOSUCHCOMMAND"}).type, RedisReply::Type::Error);

  std::optional<RedisReply> exec;
  // The reply is one array with an element for each command, in order. INCR makes the missing "n"
  // 1 and INCRBY adds 41, giving 42; LRANGE on a missing key is an empty array, not Nil.
  ASSERT_TRUE(
      link.Transaction({{"INCR", "n"}, {"INCRBY", "n", "41"}, {"LRANGE", "none", "0", "-1"}},
                       [&](const RedisReply& r) { exec = r; }));
  ASSERT_TRUE(PumpUntil([&] { return exec.has_value(); }));
  ASSERT_EQ(exec->type, RedisReply::Type::Array);
  ASSERT_EQ(exec->elements.size(), 3u);
  EXPECT_EQ(exec->elements[1].integer, 42);
  EXPECT_EQ(exec->elements[2].type, RedisReply::Type::Array);
  // Still one event: an error reply such as the one to NOSUCHCOMMAND belongs to its command and
  // does not take the link down.
  EXPECT_EQ(states.size(), 1u);
}

TEST_F(RedisLinkTest, RefusesCommandsThatWouldChangeTheConnectionsMode) {
  RedisServer redis;
  RedisLink link(redis.Url(), QuickLink());
  // These would switch the connection to another mode, database or protocol, or stop its replies,
  // and replies are matched to commands by their order. The mixed case shows that names are
  // compared without regard to it. The loop never runs, so the refusal does not depend on the link
  // being up.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"subscribe", "x"},
                                             {"MULTI"},
                                             {"exec"},
                                             {"select", "1"},
                                             {"Monitor"},
                                             {"client", "reply", "off"},
                                             {"HELLO", "3"}}) {
    SCOPED_TRACE(args.empty() ? "(empty)" : args[0]);
    EXPECT_TOLVERN_ERROR(link.Command(args), kInvalid);
    // A forbidden command behind a valid one refuses the whole transaction, so the PING in front
    // of it is not sent either.
    EXPECT_TOLVERN_ERROR(link.Transaction({{"PING"}, args}), kInvalid);
  }
  EXPECT_TOLVERN_ERROR(link.Transaction({}), kInvalid);
  EXPECT_EQ(link.GetStatistics().commandsSent, 0u);
}

TEST_F(RedisLinkTest, PublishAndSubscribeBetweenTwoLinks) {
  RedisServer redis;
  RedisLink a(redis.Url(), QuickLink());
  RedisLink b(redis.Url(), QuickLink());
  std::vector<std::string> got;
  // Subscribing before the link is up is allowed: the channel is remembered and taken up on
  // connecting. Up() then implies that the subscription stands, which is why the publishes below
  // need no further wait.
  a.Subscribe("news", [&](const std::string& channel, const std::string& payload) {
    EXPECT_EQ(channel, "news");
    got.push_back(payload);
  });
  ASSERT_TRUE(PumpUntil([&] { return a.Up() && b.Up(); }));
  EXPECT_TRUE(a.Subscribed("news"));

  const std::string binary("x\0y\r\n", 5);
  ASSERT_TRUE(b.Publish("news", binary));
  // Placed between the two expected messages, so a wrongly delivered one would show in the order
  // compared below.
  ASSERT_TRUE(b.Publish("other", "not for a"));
  ASSERT_TRUE(b.Publish("news", "second"));
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 2; }));
  EXPECT_EQ(got, (std::vector<std::string>{binary, "second"}));

  // After Unsubscribe nothing more arrives: Redis counts no receiver once it has taken it.
  a.Unsubscribe("news");
  EXPECT_FALSE(a.Subscribed("news"));
  // Unsubscribe only sends the request, so Redis may still count the receiver for a moment. NUMSUB
  // answers with the channel followed by its count, hence element 1.
  ASSERT_TRUE(PumpUntil([&] {
    return Await(b, {"PUBSUB", "NUMSUB", "news"}).elements.at(1).integer == 0;
  }));
  // PUBLISH answers with the number of receivers. Zero proves that Redis sent nothing, which a
  // plain wait for no message could not.
  EXPECT_EQ(Await(b, {"PUBLISH", "news", "late"}).integer, 0);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(a.GetStatistics().messagesReceived, 2u);
}

TEST_F(RedisLinkTest, RelinksAfterARedisRestartWithItsSubscriptions) {
  RedisServer redis;
  RedisLink a(redis.Url(), QuickLink());
  RedisLink b(redis.Url(), QuickLink());
  std::vector<bool> statesA;
  a.StateChange = [&](bool up, const std::string&) { statesA.push_back(up); };
  std::vector<std::string> got;
  a.Subscribe("news",
              [&](const std::string&, const std::string& payload) { got.push_back(payload); });
  ASSERT_TRUE(PumpUntil([&] { return a.Up() && b.Up(); }));

  redis.Kill();
  ASSERT_TRUE(PumpUntil([&] { return !a.Up() && !b.Up(); }));
  EXPECT_EQ(statesA, (std::vector<bool>{true, false}));
  EXPECT_FALSE(a.LastError().empty());

  // While Redis is away nothing is queued: the command is refused, its handler told from the loop.
  std::optional<RedisReply> refused;
  // A refused command returns false and still runs its handler exactly once, later and from the
  // loop, with a None reply. A caller can therefore rely on the handler alone and is never called
  // back inside Command.
  EXPECT_FALSE(b.Command({"PING"}, [&](const RedisReply& r) { refused = r; }));
  EXPECT_FALSE(refused.has_value());
  ASSERT_TRUE(PumpUntil([&] { return refused.has_value(); }));
  EXPECT_EQ(refused->type, RedisReply::Type::None);
  EXPECT_FALSE(b.Publish("news", "lost"));
  // The PING and the publish: a refused Publish counts as a dropped command too.
  EXPECT_EQ(b.GetStatistics().commandsDropped, 2u);

  redis.Start();
  ASSERT_TRUE(PumpUntil([&] { return a.Up() && b.Up(); }, 10s));
  EXPECT_EQ(statesA, (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(a.Subscribed("news"));
  ASSERT_TRUE(b.Publish("news", "after"));
  ASSERT_TRUE(PumpUntil([&] { return !got.empty(); }));
  EXPECT_EQ(got, std::vector<std::string>{"after"});
  // A link keeps one connection for commands and one for subscriptions, as a subscribed connection
  // cannot carry ordinary commands. Two are lost and two made again, so at least four are made in
  // all; failed tries on the way make exact numbers unfit.
  EXPECT_GE(a.GetStatistics().connectionsLost, 2u);  // both of its connections
  EXPECT_GE(a.GetStatistics().connectionsMade, 4u);
}

TEST_F(RedisLinkTest, ComesUpOnceRedisStartsWhenUnreachableAtFirst) {
  RedisServer redis;
  const std::string url = redis.Url();
  // Killed only after its URL was read, so the link is given a port where nothing listens at first
  // and where the same server comes up later.
  redis.Kill();
  RedisLink link(url, QuickLink());
  // Several failures, not one, show that the link goes on retrying by itself.
  ASSERT_TRUE(PumpUntil([&] { return link.GetStatistics().attemptsFailed >= 4; }));
  EXPECT_FALSE(link.Up());
  EXPECT_NE(link.LastError().find(url), std::string::npos) << link.LastError();
  redis.Start();
  EXPECT_TRUE(PumpUntil([&] { return link.Up(); }));
}

TEST_F(RedisLinkTest, AuthenticatesAndSelectsTheDatabaseWithoutShowingThePassword) {
  // Contains the three characters that separate the parts of a URL, so it must be escaped there,
  // while the server and redis-cli take it as it stands.
  const std::string password = "p@ss:w/rd";
  RedisServer redis({"--requirepass", password});
  const std::string base = "127.0.0.1:" + std::to_string(redis.Port());
  RedisLink link("redis://:p%40ss%3Aw%2Frd@" + base + "/3", QuickLink());
  std::string upReason;
  link.StateChange = [&](bool up, const std::string& why) {
    if (up) upReason = why;
  };
  ASSERT_TRUE(PumpUntil([&] { return link.Up(); })) << link.LastError();
  EXPECT_EQ(link.Url(), "redis://:****@" + base + "/3");
  EXPECT_EQ(upReason.find("p@ss"), std::string::npos);
  ASSERT_EQ(Await(link, {"SET", "where", "three"}).type, RedisReply::Type::Status);
  // Read back by another program, in database 3 and then in 0: the value is in the first and
  // absent from the second, so the "/3" really selected the database.
  EXPECT_EQ(redis.Cli({"--no-auth-warning", "-a", password, "-n", "3", "GET", "where"}), "three");
  EXPECT_EQ(redis.Cli({"--no-auth-warning", "-a", password, "-n", "0", "EXISTS", "where"}), "0");

  // A named user (ACL).
  redis.Cli({"--no-auth-warning", "-a", password, "ACL", "SETUSER", "hubs", "on", ">hubsecret",
             "~*", "&*", "+@all"});
  RedisLink named("redis://hubs:hubsecret@" + base, QuickLink());
  EXPECT_TRUE(PumpUntil([&] { return named.Up(); })) << named.LastError();

  // A wrong password: down, retried, and the reason names the refusal, not the password.
  RedisLink wrong("redis://:wrongsecret@" + base, QuickLink());
  // Two failures show that a refused password is retried like a lost connection and does not end
  // the link.
  ASSERT_TRUE(PumpUntil([&] { return wrong.GetStatistics().attemptsFailed >= 2; }));
  EXPECT_FALSE(wrong.Up());
  EXPECT_NE(wrong.LastError().find("refused"), std::string::npos) << wrong.LastError();
  EXPECT_EQ(wrong.LastError().find("wrongsecret"), std::string::npos) << wrong.LastError();
}

TEST_F(RedisLinkTest, BoundsTheCommandsInFlight) {
  RedisServer redis;
  RedisLinkOptions options = QuickLink();
  options.maxPendingCommands = 10;
  RedisLink link(redis.Url(), options);
  ASSERT_TRUE(PumpUntil([&] { return link.Up(); }));
  int answered = 0;
  int refused = 0;
  int sent = 0;
  // The loop does not run during these calls, so no reply can free a place: the first 10 are taken
  // and the other 40 refused, whatever the server's speed.
  for (int i = 0; i < 50; ++i) {
    sent += link.Command({"PING"}, [&](const RedisReply& r) {
      // The type tells the two outcomes apart: None means that the link refused the command, while
      // anything else came from Redis.
      ++(r.type == RedisReply::Type::None ? refused : answered);
    });
  }
  EXPECT_EQ(sent, 10);
  EXPECT_EQ(answered + refused, 0);  // handlers only ever run from the loop
  ASSERT_TRUE(PumpUntil([&] { return answered + refused == 50; }));
  EXPECT_EQ(answered, 10);
  EXPECT_EQ(link.GetStatistics().commandsDropped, 40u);
  // Both gauges must return to zero. A place or a byte not given back would shrink the limit a
  // little with each command.
  EXPECT_EQ(link.GetStatistics().pendingCommands, 0u);
  EXPECT_EQ(link.GetStatistics().pendingBytes, 0u);
  // A transaction is taken whole or not at all.
  EXPECT_FALSE(link.Transaction(std::vector<std::vector<std::string>>(20, {"PING"})) &&
               link.Transaction(std::vector<std::vector<std::string>>(20, {"PING"})));
}

TEST_F(RedisLinkTest, AStalledServerIsTakenAsLost) {
  RedisServer redis;
  RedisLinkOptions options = QuickLink();
  options.replyTimeout = 300ms;
  RedisLink link(redis.Url(), options);
  ASSERT_TRUE(PumpUntil([&] { return link.Up(); }));
  // A stopped process keeps its sockets open, so no close or reset arrives. The reply timeout of
  // 300 ms is the only thing that can notice.
  redis.Signal(SIGSTOP);
  std::optional<RedisReply> got;
  link.Command({"PING"}, [&](const RedisReply& r) { got = r; });
  ASSERT_TRUE(PumpUntil([&] { return got.has_value(); }));
  EXPECT_EQ(got->type, RedisReply::Type::None);
  EXPECT_FALSE(link.CommandsReady());
  // Counted as lost, not dropped: the command was taken and then its connection given up, so the
  // sender cannot know whether Redis carried it out.
  EXPECT_EQ(link.GetStatistics().commandsLost, 1u);
  // Lets the server answer again, so that the link can be seen to recover by itself.
  redis.Signal(SIGCONT);
  EXPECT_TRUE(PumpUntil([&] { return link.Up(); }));
}

TEST_F(RedisLinkTest, DestroyingItAtAnyMomentIsSafe) {
  RedisServer redis;
  // Lives outside the blocks below, so a handler that ran after its link was destroyed would still
  // find it and be counted.
  int called = 0;
  {  // with commands in flight
    RedisLink link(redis.Url(), QuickLink());
    ASSERT_TRUE(PumpUntil([&] { return link.Up(); }));
    for (int i = 0; i < 1000; ++i)
      link.Command({"SET", "k" + std::to_string(i), "v"}, [&](const RedisReply&) { ++called; });
    link.Command({"PING"});
    EventLoop::Current().Poll();  // some written, none answered yet, maybe
  }
  {  // with refused commands' handlers still to run
    // The link is not up, so the command is refused at once and its handler queued. The link goes
    // away before the loop gets a turn to run it.
    RedisLink link("redis://127.0.0.1:1", QuickLink());
    link.Command({"PING"}, [&](const RedisReply&) { ++called; });
  }
  {  // while connecting and reconnecting
    RedisLink connecting(redis.Url(), QuickLink());
    RedisServer gone;
    const std::string url = gone.Url();
    gone.Kill();
    RedisLink retrying(url, QuickLink());
    ASSERT_TRUE(PumpUntil([&] { return retrying.GetStatistics().attemptsFailed >= 1; }));
  }
  const int before = called;
  // Whatever was pending must not call back now: run the loop for a while.
  PumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(called, before);

  // From inside its own handlers: the state event, a reply with more replies behind it, a message.
  auto link = std::make_unique<RedisLink>(redis.Url(), QuickLink());
  // Destroying the link also destroys the function being run, as it is stored in the link's own
  // member. The link must therefore touch none of its members once the handler returns.
  link->StateChange = [&](bool, const std::string&) { link.reset(); };
  ASSERT_TRUE(PumpUntil([&] { return link == nullptr; }));

  link = std::make_unique<RedisLink>(redis.Url(), QuickLink());
  ASSERT_TRUE(PumpUntil([&] { return link->Up(); }));
  int replies = 0;
  // The ten replies are likely to arrive together. The first handler destroys the link, and the
  // nine behind it must be dropped, hence one reply counted.
  for (int i = 0; i < 10; ++i)
    link->Command({"PING"}, [&](const RedisReply&) {
      ++replies;
      link.reset();
    });
  ASSERT_TRUE(PumpUntil([&] { return link == nullptr; }));
  EXPECT_EQ(replies, 1);

  RedisLink publisher(redis.Url(), QuickLink());
  link = std::make_unique<RedisLink>(redis.Url(), QuickLink());
  int messages = 0;
  link->Subscribe("x", [&](const std::string&, const std::string&) {
    ++messages;
    link.reset();
  });
  ASSERT_TRUE(PumpUntil([&] { return link->Up() && publisher.Up(); }));
  for (int i = 0; i < 5; ++i) publisher.Publish("x", "m");
  ASSERT_TRUE(PumpUntil([&] { return link == nullptr; }));
  // Gives the other four messages time to arrive, so that a late delivery would be counted.
  PumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(messages, 1);
}

TEST_F(RedisLinkTest, AHandlerThatThrowsLosesNothingBehindIt) {
  RedisServer redis;
  RedisLink link(redis.Url(), QuickLink());
  ASSERT_TRUE(PumpUntil([&] { return link.Up(); }));
  std::vector<int> order;
  // `i` is captured by value, as the handlers run after the loop variable is gone. The first one
  // records itself before throwing, so 0 is in the order as well.
  for (int i = 0; i < 3; ++i)
    link.Command({"PING"}, [&, i](const RedisReply&) {
      order.push_back(i);
      if (i == 0) throw std::runtime_error("host's own");
    });
  bool thrown = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Turns the loop by hand because the exception comes out of RunOne to whoever runs the loop.
  // Catching it and going on shows that the replies behind it are still handled, in their order.
  while (order.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    try {
      EventLoop::Current().RunOne(20ms);
    } catch (const std::runtime_error&) {
      thrown = true;
    }
  }
  EXPECT_TRUE(thrown);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// --- hubs --------------------------------------------------------------------------------------

class HubTest : public WithRedis {};

// A cluster's name stands in the middle of keys such as tolvern:chat:clients:b, so a colon in it
// would blur where it ends. A hub's name comes last, so "host-1:1678" is allowed. The Hub
// constructor makes the same checks and throws.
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
  // Shares the name "a" with a hub of the other cluster, so that keys built without the cluster's
  // name would mix their clients.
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
        return !Contains(all, "10.0.0.1:1000", "a") && Contains(all, "10.0.0.2:4000", "b");
      },
      2s));
  EXPECT_EQ(a.Clients(), std::vector<std::string>{"10.0.0.1:-2000"});

  // The entries expire unless refreshed.
  const long ttl = std::stol(redis.Cli({"PTTL", "tolvern:chat:clients:b"}));
  // PTTL gives -1 for a key without an expiry and -2 for a missing key, so a positive value rules
  // out both.
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 60000);
  EXPECT_EQ(redis.Cli({"HGET", "tolvern:chat:clients:b", "10.0.0.2:3000"}), "b");

  // Leaving removes the hub's entries at once.
  b.Leave();
  EXPECT_TRUE(ListUntil(
      a, [](const auto& all) { return !HasHub(all, "b"); }, 2s));
}

TEST_F(HubTest, ADeadHubsClientsVanishWithinTheExpiry) {
  RedisServer redis;
  const auto expiry = 1000ms;
  Hub lister(redis.Url(), "chat", "lister", QuickHub(expiry));
  auto dying = std::make_unique<Hub>(redis.Url(), "chat", "dying", QuickHub(expiry));
  dying->AddClient("10.0.0.9:9");
  ASSERT_TRUE(
      ListUntil(lister, [](const auto& all) { return Contains(all, "10.0.0.9:9", "dying"); }));

  // Gone without a word, as a killed process: its connection closes, nothing is removed.
  dying.reset();
  // The last refresh came before this moment, so what is left of the entries' life is at most the
  // expiry: the bound below is 1000 + 1500 ms.
  const auto died = std::chrono::steady_clock::now();
  ASSERT_TRUE(ListUntil(
      lister, [](const auto& all) { return !HasHub(all, "dying"); }, 5s));
  // Bounded by the expiry (plus the listing's own turns on a busy machine), not by any sweep.
  EXPECT_LT(std::chrono::steady_clock::now() - died, expiry + 1500ms);
  // Its clients' hash and its hub key expire at about the same moment; the listing that finds
  // the key gone prunes the hub from the set.
  EXPECT_TRUE(ListUntil(
      lister,
      [&](const auto&) {
        // The listing itself is ignored; it is run for its side effect of pruning. The set is then
        // read directly, because a listing alone could hide a hub that is still in it.
        return redis.Cli({"SISMEMBER", "tolvern:chat:hubs", "dying"}) == "0";
      },
      5s));
  // The pruning must take only hubs whose key is gone. The lister is alive and has no clients, and
  // still it stays.
  EXPECT_EQ(redis.Cli({"SISMEMBER", "tolvern:chat:hubs", "lister"}), "1");
}

TEST_F(HubTest, TheHeartbeatAnnouncesEverythingAgainAfterRedisLostIt) {
  RedisServer redis;
  Hub a(redis.Url(), "chat", "a", QuickHub(900ms));
  a.AddClient("10.0.0.1:1");
  a.AddClient("10.0.0.1:2");
  auto both = [](const std::vector<ClusterClient>& all) {
    return Contains(all, "10.0.0.1:1", "a") && Contains(all, "10.0.0.1:2", "a");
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
      ListUntil(a, [&](const auto& all) { return both(all) && Contains(all, "10.0.0.1:3", "a"); }));
  EXPECT_GE(a.GetStatistics().heartbeats, 3u);
}

/// Hubs "a", "b", "c" of cluster "chat", each recording what it receives.
struct ThreeHubs {
  explicit ThreeHubs(const std::string& url) {
    for (const char* name : {"a", "b", "c"}) {
      hubs.push_back(std::make_unique<Hub>(url, "chat", name, QuickHub(60s)));
      got.emplace_back();
      // The handler keeps the address of its own hub's list. It stays valid while later hubs are
      // added only because of the container chosen for `got`.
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
  // The sender hears the broadcast channel too and drops its own messages. Waiting until all 20
  // have come back gives the next check its meaning; before that, the list could be empty merely
  // because nothing had arrived.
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
      // The sequence starts at 1 and grows by one with each broadcast. Receivers find losses and
      // repeats from it.
      EXPECT_EQ(m.sequence, static_cast<uint64_t>(i + 1));
    }
    EXPECT_EQ(three.hubs[h]->GetStatistics().received, 20u);
    EXPECT_EQ(three.hubs[h]->GetStatistics().missed, 0u);
  }
  EXPECT_EQ(a.GetStatistics().published, 20u);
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

// Redis separates keys by database but not publish/subscribe channels: a message published on
// database 1 reaches subscribers on any. Clusters of one name therefore stay apart only if the
// hubs themselves tell their databases apart.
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
  // True although nobody receives it: the result says that the message was handed to the link, not
  // that the hub named exists.
  ASSERT_TRUE(one.SendTo("c", "10.0.0.2:2", 1001, "to c from one"));  // no hub c on database 1
  ASSERT_TRUE(one.Broadcast(1001, "mark"));
  ASSERT_TRUE(PumpUntil([&] { return gotOne.size() == 2; }));
  EXPECT_EQ(gotOne, (std::vector<std::string>{"on one", "mark"}));
  // Besides checking that c is listed, this round trip gives a stray message time to arrive before
  // `gotTwo` is checked.
  ASSERT_TRUE(ListUntil(two, [](const auto& all) { return Contains(all, "10.0.0.2:2", "c"); }));
  EXPECT_TRUE(gotTwo.empty());
  EXPECT_FALSE(HasHub(List(one), "c"));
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
  // A dropped broadcast still uses up its sequence number. That gap is what lets the receivers
  // count the loss later.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(a.Broadcast(1001, "while away"));
  EXPECT_FALSE(a.SendTo("b", "10.0.0.2:1", 1002, "while away"));
  EXPECT_EQ(a.GetStatistics().publishDropped, 4u);
  redis.Start();
  ASSERT_TRUE(PumpUntil([&] { return three.Up(); }, 10s));

  ASSERT_TRUE(a.Broadcast(1001, "after"));
  ASSERT_TRUE(a.SendTo("b", "10.0.0.2:1", 1002, "after"));
  ASSERT_TRUE(PumpUntil([&] { return three.got[1].size() == 4 && three.got[2].size() == 2; }));
  EXPECT_EQ(three.got[1][3].text, "after");
  // The numbers run separately for each channel. Broadcasts go from 1 to 5, so 2, 3 and 4 are
  // missing; targeted sends go from 1 to 3, so 2 is missing. Hub c hears only the broadcasts and
  // counts 3.
  EXPECT_EQ(b.GetStatistics().missed, 4u);  // three broadcasts and one targeted send
  EXPECT_EQ(three.hubs[2]->GetStatistics().missed, 3u);
}

TEST_F(HubTest, PayloadsThatAreNotRelayedMessagesAreCountedAndDropped) {
  RedisServer redis;
  Hub a(redis.Url(), "chat", "a", QuickHub(60s));
  RedisLink raw(redis.Url(), QuickLink());
  ASSERT_TRUE(PumpUntil([&] { return a.Up() && raw.Up(); }));
  int received = 0;
  a.RelayReceive = [&](const RelayMessage&) { ++received; };
  raw.Publish("tolvern:chat:broadcast", "garbage");
  RelayMessage untargeted;
  untargeted.hub = "x";
  // Well formed, but on a hub's own channel without naming a client, so there is nobody to hand it
  // to. It is counted as undecodable along with the garbage, which makes 2.
  raw.Publish("tolvern:chat:to:a", EncodeRelay(untargeted));  // no target client
  RelayMessage replay;
  replay.hub = "x";
  replay.epoch = 5;
  // The first message heard from a hub is accepted whatever its number. The second copy has the
  // same epoch and sequence and is counted as a duplicate.
  replay.sequence = 2;
  replay.broadcast = true;
  raw.Publish("tolvern:chat:broadcast", EncodeRelay(replay));
  raw.Publish("tolvern:chat:broadcast", EncodeRelay(replay));  // the same again
  // The duplicate is published last on a single connection, so once it is counted, the three
  // payloads before it have been dealt with and the other numbers are final.
  ASSERT_TRUE(PumpUntil([&] { return a.GetStatistics().duplicates == 1; }));
  EXPECT_EQ(a.GetStatistics().undecodable, 2u);
  EXPECT_EQ(received, 1);
}

}  // namespace
