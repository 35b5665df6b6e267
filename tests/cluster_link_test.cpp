// The Redis link against a real redis-server of the test's own: state, commands,
// publish/subscribe, relinking after Redis restarts, authentication, bounds, a stalled server,
// and destruction at any moment.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cluster/redis_link.h"
#include "support/cluster_support.h"
#include "support/error_matchers.h"
#include "support/pump.h"
#include "support/redis_server.h"
#include "tolvern/event_loop.h"

using namespace std::chrono_literals;
using namespace tolvern::test;
using tolvern::EventLoop;
using tolvern::cluster::RedisLink;
using tolvern::cluster::RedisLinkOptions;
using tolvern::cluster::RedisReply;

namespace {

// Drives a RedisLink from the test's own thread against a Redis process that the tests start,
// stop, kill and restart. Nothing on the link blocks: connecting, replies, messages and state
// events come about while the event loop runs, so a test issues calls, then pumps through
// PumpUntil or Await until a flag or counter shows the outcome. Handlers write into locals
// captured by reference, and the link's statistics tell commands that were sent, dropped or lost
// apart. Pumping to a condition instead of sleeping keeps the tests independent of the machine's
// speed; fixed pumps of 100 to 300 ms serve where the point is that nothing more happens.
constexpr int32_t kInvalid = tolvern::errc::kInvalidCall;

class RedisLinkTest : public WithRedis {};

TEST_F(RedisLinkTest, ComesUpRaisesTheStateEventAndCarriesBinaryValues) {
  RedisServer redis;
  RedisLink link(redis.Url(), QuickLink());
  std::vector<std::pair<bool, std::string>> states;
  link.StateChange = [&](bool up, const std::string& why) { states.emplace_back(up, why); };
  EXPECT_FALSE(link.Up());  // nothing is waited for
  ASSERT_TRUE(PumpUntil([&] { return link.Up(); }));
  // One link holds two connections, yet coming up must raise a single event, not one for each of
  // them.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states[0].first);
  EXPECT_NE(states[0].second.find(redis.Url()), std::string::npos) << states[0].second;

  // The length is given because the literal starts with a NUL and would otherwise make an empty
  // string. The bytes imitate the protocol itself: "$-1\r\n" is how Redis writes a nil, so a
  // parser that searched for line ends instead of counting bytes would cut the value short.
  const std::string value("\0\r\n$-1\r\n*\xff", 10);
  EXPECT_EQ(Await(link, {"SET", "k", value}).type, RedisReply::Type::Status);
  RedisReply got = Await(link, {"GET", "k"});
  EXPECT_EQ(got.type, RedisReply::Type::String);
  EXPECT_EQ(got.text, value);
  EXPECT_EQ(Await(link, {"GET", "missing"}).type, RedisReply::Type::Nil);
  EXPECT_EQ(Await(link, {"NOSUCHCOMMAND"}).type, RedisReply::Type::Error);

  // Filled by the handler from the loop; has_value() tells that the answer came, whatever its
  // type.
  std::optional<RedisReply> exec;
  ASSERT_TRUE(
      link.Transaction({{"INCR", "n"}, {"INCRBY", "n", "41"}, {"LRANGE", "none", "0", "-1"}},
                       [&](const RedisReply& r) { exec = r; }));
  ASSERT_TRUE(PumpUntil([&] { return exec.has_value(); }));
  // A transaction gives one reply, an array with an element per command in the order queued. INCR
  // on the absent key n gives 1, INCRBY 41 then gives 42, and LRANGE on an absent list gives an
  // empty array, which must stay distinct from Nil.
  ASSERT_EQ(exec->type, RedisReply::Type::Array);
  ASSERT_EQ(exec->elements.size(), 3u);
  EXPECT_EQ(exec->elements[1].integer, 42);
  EXPECT_EQ(exec->elements[2].type, RedisReply::Type::Array);
  // The error reply to NOSUCHCOMMAND belongs to that command alone; the link has not gone down and
  // up over it.
  EXPECT_EQ(states.size(), 1u);
}

TEST_F(RedisLinkTest, RefusesCommandsThatWouldChangeTheConnectionsMode) {
  RedisServer redis;
  RedisLink link(redis.Url(), QuickLink());
  // The mixed upper and lower case shows that names are compared without regard to case. The empty
  // list is refused too, as it has no command name to send.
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
    // A valid PING stands first, so the refusal must come from looking at every command before
    // anything is sent.
    EXPECT_TOLVERN_ERROR(link.Transaction({{"PING"}, args}), kInvalid);
  }
  EXPECT_TOLVERN_ERROR(link.Transaction({}), kInvalid);
  // The loop has not run since the link was made, so it is not up yet. Such arguments still raise
  // an error instead of returning false as a command does while Redis is away: the check comes
  // before the link's state matters.
  EXPECT_EQ(link.GetStatistics().commandsSent, 0u);
}

TEST_F(RedisLinkTest, PublishAndSubscribeBetweenTwoLinks) {
  RedisServer redis;
  RedisLink a(redis.Url(), QuickLink());
  RedisLink b(redis.Url(), QuickLink());
  std::vector<std::string> got;
  // Subscribing before the link is up is allowed; the subscription is kept and made once the
  // connection stands.
  a.Subscribe("news", [&](const std::string& channel, const std::string& payload) {
    EXPECT_EQ(channel, "news");
    got.push_back(payload);
  });
  ASSERT_TRUE(PumpUntil([&] { return a.Up() && b.Up(); }));
  EXPECT_TRUE(a.Subscribed("news"));

  const std::string binary("x\0y\r\n", 5);
  ASSERT_TRUE(b.Publish("news", binary));
  // Sent between the two messages for "news", so a delivery on the wrong channel would take the
  // second place in got and fail the comparison below.
  ASSERT_TRUE(b.Publish("other", "not for a"));
  ASSERT_TRUE(b.Publish("news", "second"));
  ASSERT_TRUE(PumpUntil([&] { return got.size() == 2; }));
  EXPECT_EQ(got, (std::vector<std::string>{binary, "second"}));

  // After Unsubscribe nothing more arrives: Redis counts no receiver once it has taken it.
  a.Unsubscribe("news");
  // The link's own record changes at once, while Redis learns of it later over the socket. That is
  // why the next step polls the server's count before publishing again.
  EXPECT_FALSE(a.Subscribed("news"));
  ASSERT_TRUE(PumpUntil([&] {
    // NUMSUB answers with the channel name followed by its subscriber count, hence element 1.
    return Await(b, {"PUBSUB", "NUMSUB", "news"}).elements.at(1).integer == 0;
  }));
  EXPECT_EQ(Await(b, {"PUBLISH", "news", "late"}).integer, 0);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(a.GetStatistics().messagesReceived, 2u);
}

TEST_F(RedisLinkTest, RelinksAfterARedisRestartWithItsSubscriptions) {
  RedisServer redis;
  RedisLink a(redis.Url(), QuickLink());
  RedisLink b(redis.Url(), QuickLink());
  std::vector<bool> statesA;
  std::vector<std::string> downReasons;
  a.StateChange = [&](bool up, const std::string& why) {
    // Down is raised again while down only for a new reason.
    if (!up && !statesA.empty() && !statesA.back()) {
      // downReasons cannot be empty here: a false at the end of statesA means that the same call
      // also stored its reason.
      EXPECT_NE(why, downReasons.back());
    }
    statesA.push_back(up);
    if (!up) downReasons.push_back(why);
  };
  std::vector<std::string> got;
  a.Subscribe("news",
              [&](const std::string&, const std::string& payload) { got.push_back(payload); });
  ASSERT_TRUE(PumpUntil([&] { return a.Up() && b.Up(); }));

  redis.Kill();
  ASSERT_TRUE(PumpUntil([&] { return !a.Up() && !b.Up(); }));
  // Exactly one down event is expected even though both connections break.
  EXPECT_EQ(statesA, (std::vector<bool>{true, false}));
  EXPECT_FALSE(a.LastError().empty());

  // While Redis is away nothing is queued: the command is refused, its handler told from the loop.
  std::optional<RedisReply> refused;
  // The false return and the handler both report the refusal. The handler must not run inside
  // Command, or a caller could be re-entered before it has dealt with the return value; the check
  // right after holds that.
  EXPECT_FALSE(b.Command({"PING"}, [&](const RedisReply& r) { refused = r; }));
  EXPECT_FALSE(refused.has_value());
  ASSERT_TRUE(PumpUntil([&] { return refused.has_value(); }));
  // None marks a command that got no answer from Redis, as distinct from Error, which is an
  // answer.
  EXPECT_EQ(refused->type, RedisReply::Type::None);
  EXPECT_FALSE(b.Publish("news", "lost"));
  // The PING and the publish, which counts as a command as well.
  EXPECT_EQ(b.GetStatistics().commandsDropped, 2u);

  redis.Start();
  ASSERT_TRUE(PumpUntil([&] { return a.Up() && b.Up(); }, 10s));
  // At least up, down, up. More entries may lie between, since a failed attempt with a new reason
  // raises down again, so the ends and the number of ups are checked instead of the whole list.
  ASSERT_GE(statesA.size(), 3u);
  EXPECT_TRUE(statesA.front());
  EXPECT_TRUE(statesA.back());
  EXPECT_EQ(std::count(statesA.begin(), statesA.end(), true), 2);
  // The test does not subscribe again: the link must restore the subscription on its new
  // connection before it reports up, or the publish below could find no receiver.
  EXPECT_TRUE(a.Subscribed("news"));
  ASSERT_TRUE(b.Publish("news", "after"));
  ASSERT_TRUE(PumpUntil([&] { return !got.empty(); }));
  EXPECT_EQ(got, std::vector<std::string>{"after"});
  EXPECT_GE(a.GetStatistics().connectionsLost, 2u);  // both of its connections
  // Two connections at first and two after the restart make four; an attempt broken off on the way
  // may add to that.
  EXPECT_GE(a.GetStatistics().connectionsMade, 4u);
}

TEST_F(RedisLinkTest, ComesUpOnceRedisStartsWhenUnreachableAtFirst) {
  // Started just to obtain an address, then killed so that connecting there is refused until the
  // later Start.
  RedisServer redis;
  const std::string url = redis.Url();
  redis.Kill();
  RedisLink link(url, QuickLink());
  // Several failures show that the link goes on retrying after the first one.
  ASSERT_TRUE(PumpUntil([&] { return link.GetStatistics().attemptsFailed >= 4; }));
  EXPECT_FALSE(link.Up());
  EXPECT_NE(link.LastError().find(url), std::string::npos) << link.LastError();
  redis.Start();
  EXPECT_TRUE(PumpUntil([&] { return link.Up(); }));
}

TEST_F(RedisLinkTest, AuthenticatesAndSelectsTheDatabaseWithoutShowingThePassword) {
  // Holds the characters that divide a URL, so they must be percent-encoded in it: @ as %40, : as
  // %3A and / as %2F. Undecoded, the password would be wrong; unencoded, the host would be cut at
  // the wrong place.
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
  // Read back by a separate client: the key is in database 3 and absent from 0, which proves that
  // the link selected the database named in the URL path.
  EXPECT_EQ(redis.Cli({"--no-auth-warning", "-a", password, "-n", "3", "GET", "where"}), "three");
  EXPECT_EQ(redis.Cli({"--no-auth-warning", "-a", password, "-n", "0", "EXISTS", "where"}), "0");

  // A named user (ACL).
  redis.Cli({"--no-auth-warning", "-a", password, "ACL", "SETUSER", "hubs", "on", ">hubsecret",
             "~*", "&*", "+@all"});
  RedisLink named("redis://hubs:hubsecret@" + base, QuickLink());
  EXPECT_TRUE(PumpUntil([&] { return named.Up(); })) << named.LastError();

  // A wrong password: down, retried, and the reason names the refusal, not the password.
  RedisLink wrong("redis://:wrongsecret@" + base, QuickLink());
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
  // The loop does not run between these calls, so no reply can free a place: the first 10 are
  // accepted and the other 40 refused.
  for (int i = 0; i < 50; ++i) {
    sent += link.Command({"PING"}, [&](const RedisReply& r) {
      // Counts each handler call once, by whether Redis answered or the link refused.
      ++(r.type == RedisReply::Type::None ? refused : answered);
    });
  }
  EXPECT_EQ(sent, 10);
  EXPECT_EQ(answered + refused, 0);  // handlers only ever run from the loop
  ASSERT_TRUE(PumpUntil([&] { return answered + refused == 50; }));
  EXPECT_EQ(answered, 10);
  EXPECT_EQ(link.GetStatistics().commandsDropped, 40u);
  // Both gauges must return to zero, or the bound would shrink with use until the link refused
  // everything.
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
  // A stopped process keeps its sockets open, so no close or error reaches the link. The missing
  // reply, after 300 ms, is the one sign it gets.
  redis.Signal(SIGSTOP);
  std::optional<RedisReply> got;
  link.Command({"PING"}, [&](const RedisReply& r) { got = r; });
  ASSERT_TRUE(PumpUntil([&] { return got.has_value(); }));
  EXPECT_EQ(got->type, RedisReply::Type::None);
  EXPECT_FALSE(link.CommandsReady());
  // Lost, not dropped: the command had been accepted for sending before the connection was given
  // up.
  EXPECT_EQ(link.GetStatistics().commandsLost, 1u);
  redis.Signal(SIGCONT);
  EXPECT_TRUE(PumpUntil([&] { return link.Up(); }));
}

TEST_F(RedisLinkTest, DestroyingItAtAnyMomentIsSafe) {
  RedisServer redis;
  // Declared outside the blocks so that it outlives the links; a late callback then shows up as a
  // wrong count.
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
    RedisLink link("redis://127.0.0.1:1", QuickLink());
    // Refused at once because the loop has not yet run to connect. Its handler is due from the
    // loop, but the link is destroyed first and must take that handler with it.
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
  // Replies that came before the links were destroyed may have counted, so the comparison is with
  // this value and not with zero.
  const int before = called;
  // Whatever was pending must not call back now: run the loop for a while.
  PumpUntil([] { return false; }, 300ms);
  EXPECT_EQ(called, before);

  // From inside its own handlers: the state event, a reply with more replies behind it, a message.
  auto link = std::make_unique<RedisLink>(redis.Url(), QuickLink());
  // Destroys the link while it is calling the very function stored in it, so after the handler
  // returns the link must not touch its own members.
  link->StateChange = [&](bool, const std::string&) { link.reset(); };
  ASSERT_TRUE(PumpUntil([&] { return link == nullptr; }));

  link = std::make_unique<RedisLink>(redis.Url(), QuickLink());
  ASSERT_TRUE(PumpUntil([&] { return link->Up(); }));
  int replies = 0;
  for (int i = 0; i < 10; ++i)
    link->Command({"PING"}, [&](const RedisReply&) {
      ++replies;
      link.reset();
    });
  ASSERT_TRUE(PumpUntil([&] { return link == nullptr; }));
  // Nine more replies were due, perhaps in the same read; after the first handler destroys the
  // link, none of them may be handed out.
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
  // Gives the other four messages time to arrive, should anything still deliver them.
  PumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(messages, 1);
}

TEST_F(RedisLinkTest, AHandlerThatThrowsLosesNothingBehindIt) {
  RedisServer redis;
  RedisLink link(redis.Url(), QuickLink());
  ASSERT_TRUE(PumpUntil([&] { return link.Up(); }));
  std::vector<int> order;
  for (int i = 0; i < 3; ++i)
    link.Command({"PING"}, [&, i](const RedisReply&) {
      order.push_back(i);
      if (i == 0) throw std::runtime_error("host's own");
    });
  bool thrown = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Pumped by hand, since the exception travels out of the loop to whoever runs it and has to be
  // caught there. The deadline keeps a lost reply from hanging the test.
  while (order.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    try {
      EventLoop::Current().RunOne(20ms);
    } catch (const std::runtime_error&) {
      thrown = true;
    }
  }
  EXPECT_TRUE(thrown);
  // Handler 0 is not repeated after its throw, and 1 and 2 still run in order.
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
