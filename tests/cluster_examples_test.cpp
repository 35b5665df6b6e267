// The chat across hubs (examples/cluster_chat.cpp) as a user runs it: two hubs joined through a
// redis-server the test starts, a chat client on each, a line that crosses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/cluster_support.h"
#include "support/process.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;
using tolvern::test::Process;
using tolvern::test::RedisServer;
using Lines = std::vector<std::string>;

namespace {

class ClusterExamples : public ::testing::Test {
 protected:
  // The check sits in SetUp so that it runs before the test body tries to start a redis-server.
  void SetUp() override { TOLVERN_REQUIRE_REDIS(); }
};

TEST_F(ClusterExamples, ALineCrossesFromOneHubsClientToTheOthers) {
  // Declared first and so destroyed last: hubs and clients go before the redis-server they depend
  // on, also when a failed ASSERT returns early.
  RedisServer redis;
  int eastPort = 0, westPort = 0;
  const auto east = tolvern::test::StartListening(
      TOLVERN_CLUSTER_CHAT, Lines{redis.Url(), "{port}", "east"}, "listening on", eastPort);
  const auto west = tolvern::test::StartListening(
      TOLVERN_CLUSTER_CHAT, Lines{redis.Url(), "{port}", "west"}, "listening on", westPort);
  // Both hubs must have joined before any client connects, or bob's join could be announced before
  // east can hear it.
  ASSERT_TRUE(east->WaitForLine("cluster up", 15s)) << east->Out();
  ASSERT_TRUE(west->WaitForLine("cluster up", 15s)) << west->Out();

  Process alice(TOLVERN_CHAT, {"client", std::to_string(eastPort), "alice"});
  ASSERT_TRUE(alice.WaitForLine("connected as")) << alice.Err();
  // Carol shares alice's hub, so one line is checked both within a hub and across to bob.
  Process carol(TOLVERN_CHAT, {"client", std::to_string(eastPort), "carol"});
  ASSERT_TRUE(carol.WaitForLine("connected as")) << carol.Err();
  Process bob(TOLVERN_CHAT, {"client", std::to_string(westPort), "bob"});
  // The trailing space counts: cutting the whole prefix from "connected as 42" leaves "42", the id
  // in the join and leave lines.
  const auto bobConnected = bob.WaitForLine("connected as ");
  ASSERT_TRUE(bobConnected) << bob.Err();
  const std::string bobId = bobConnected->substr(std::string("connected as ").size());
  // West's host announces bob on every hub.
  ASSERT_TRUE(alice.WaitForLine("* " + bobId + " joined west")) << alice.Out();

  alice.Write("hello from the east\n");
  EXPECT_TRUE(bob.WaitForLine("alice: hello from the east")) << bob.Out();
  EXPECT_TRUE(carol.WaitForLine("alice: hello from the east")) << carol.Out();
  bob.Write("hi from the west\n");
  EXPECT_TRUE(alice.WaitForLine("bob: hi from the west")) << alice.Out();
  EXPECT_TRUE(carol.WaitForLine("bob: hi from the west")) << carol.Out();
  EXPECT_TRUE(west->WaitForLine("says: bob: hi from the west"));
  // Checked only after bob's later line reached alice, which gives an echo time to show up.
  EXPECT_EQ(alice.Out().find("alice: hello"), std::string::npos);  // not back to its sender

  bob.CloseInput();
  EXPECT_EQ(bob.Wait(), 0) << bob.Err();
  EXPECT_TRUE(alice.WaitForLine("* " + bobId + " left west")) << alice.Out();
  // Alice stays connected until she has seen bob leave.
  alice.CloseInput();
  carol.CloseInput();
  EXPECT_EQ(alice.Wait(), 0);
  EXPECT_EQ(carol.Wait(), 0);
}

}  // namespace
