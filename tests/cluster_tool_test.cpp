// The tool joined to a cluster: `tolvern serve --redis` as a hub process, `tolvern clients` to
// list the cluster, the cluster's counts under --stats, default names, peers printed, a targeted
// send from stdin (--forward), and what is refused: bad options, a password Redis refuses and a
// name another live hub holds (exit 2 at start-up, with Redis's own reason).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/cluster_support.h"
#include "support/json.h"
#include "support/process.h"
#include "support/pump.h"
#include "support/recording_client.h"
#include "support/redis_server.h"

using namespace std::chrono_literals;
using namespace tolvern;
using namespace tolvern::test;
using Lines = std::vector<std::string>;

namespace {

// Runs the built tool as child processes and checks its output and exit codes. The first test
// starts two hub processes on one Redis server, connects clients from this process to both, and
// follows them through listing, broadcasts, counts and departure. Each stage builds on the state
// the one before it left. Conditions that depend on other processes are retried through PumpUntil,
// or waited for as a line of a hub's output. The second test needs only a table of refused command
// lines.
class ClusterTool : public ::testing::Test {
 protected:
  void SetUp() override { TOLVERN_REQUIRE_REDIS(); }
  void TearDown() override { EventLoop::Current().Poll(); }
};

/// `tolvern serve --redis URL --hub NAME --json ...` on a free port, its cluster link up.
std::unique_ptr<Process> Hub(const std::string& url, const std::string& name, int& port,
                             Lines more = {}) {
  Lines args{"serve",     "--port", "{port}", "--redis", url,
             "--cluster", "tools",  "--hub",  name,      "--json"};
  // The extra options go last, so the fixed arguments keep their places whatever a test adds.
  args.insert(args.end(), more.begin(), more.end());
  auto hub = StartListening(TOLVERN_TOOL, args, "\"listening\"", port);
  // Listening and being joined to the cluster are separate events, so this waits for a second line
  // before a test relies on the link. It is EXPECT because ASSERT needs a function returning void.
  EXPECT_TRUE(hub->WaitForLine("\"state\":\"up\"", 15s)) << hub->Out() << hub->Err();
  return hub;
}

TEST_F(ClusterTool, ServeJoinsTheHubsAndClientsListsThem) {
  RedisServer redis;
  int portA = 0, portB = 0;
  auto a = Hub(redis.Url(), "a", portA, {"--stats", "0.2"});
  auto b = Hub(redis.Url(), "b", portB);
  RecordingClient a1, b1, b2;
  ASSERT_TRUE(a1.ConnectTo(portA) && b1.ConnectTo(portB) && b2.ConnectTo(portB));

  // The listing, as text (ordered by hub) and as JSON.
  const Lines expected = {a1.socket->GetClientID() + " a", b1.socket->GetClientID() + " b",
                          b2.socket->GetClientID() + " b"};
  std::string listed;
  ASSERT_TRUE(PumpUntil([&] {
    const auto run =
        tolvern::test::Run(TOLVERN_TOOL, {"clients", redis.Url(), "--cluster", "tools"});
    if (run.code != 0) return false;
    listed = run.out;
    const std::string want =
        expected[0] + "\n" +
        (b1.socket->GetClientID() < b2.socket->GetClientID() ? expected[1] + "\n" + expected[2]
                                                             : expected[2] + "\n" + expected[1]) +
        "\n";
    return listed == want;
  })) << listed;
  const auto json =
      tolvern::test::Run(TOLVERN_TOOL, {"clients", redis.Url(), "--cluster", "tools", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const auto first = Json::Parse(json.out.substr(0, json.out.find('\n')));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["event"].text, "client");
  EXPECT_EQ((*first)["client"].text, a1.socket->GetClientID());
  EXPECT_EQ((*first)["hub"].text, "a");

  // A broadcast crosses, once to each other client, never back to its sender.
  a1.socket->SendMessage(1001, "across", true);
  ASSERT_TRUE(PumpUntil([&] { return b1.received.size() == 1 && b2.received.size() == 1; }));
  EXPECT_EQ(b1.received[0]->Message(), "across");
  b2.socket->SendMessage(1002, "back", true);
  ASSERT_TRUE(PumpUntil([&] { return a1.received.size() == 1 && b1.received.size() == 2; }));
  EXPECT_EQ(a1.received[0]->Message(), "back");

  // --stats: the cluster's counts after the server's.
  ASSERT_TRUE(a->WaitForLine([](const std::string& line) {
    const auto stats = Json::Parse(line);
    return stats && (*stats)["event"].text == "cluster-stats" &&
           (*stats)["broadcastsSent"].number == 1 && (*stats)["broadcastsIn"].number == 1 &&
           (*stats)["deliveries"].number == 1 && (*stats)["missed"].number == 0;
  }));

  // A client that leaves, then a hub stopped with SIGTERM, leave the listing at once.
  b2.socket->CloseSocket();
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0);
  EXPECT_TRUE(PumpUntil([&] {
    const auto run =
        tolvern::test::Run(TOLVERN_TOOL, {"clients", redis.Url(), "--cluster", "tools"});
    return run.code == 0 && run.out == expected[1] + "\n";
  }));
}

TEST_F(ClusterTool, RefusesBadClusterOptionsAndNeverShowsThePassword) {
  struct Case {
    Lines args;
    int code;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"serve", "--redis", "nothing"}, 2, "it must start with redis://"},
      {{"serve", "--redis", "redis://127.0.0.1:1", "--cluster", "a b"}, 2, "a cluster name is"},
      {{"serve", "--redis", "redis://127.0.0.1:1", "--hub", "a b"}, 2, "a hub name is"},
      {{"serve", "--hub", "a"}, 2, "--hub needs --redis URL"},
      {{"serve", "--cluster", "c"}, 2, "--cluster needs --redis URL"},
      {{"clients"}, 2, "too few arguments"},
      {{"clients", "redis://:hunter2@127.0.0.1:1", "--connect-timeout", "0.3"},
       1,
       "no connection to Redis at redis://:****@127.0.0.1:1"},
      {{"send", "127.0.0.1:1", "1001", "x", "--redis", "redis://h"}, 2, "--redis does not apply"},
      {{"serve", "--redis-streams"}, 2, "--redis-streams needs --redis URL"},
      {{"serve", "--redis", "redis://127.0.0.1:1", "--cluster-secret-file", "/nonexistent/s"},
       2,
       "--cluster-secret-file /nonexistent/s: no secret there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    const auto run = tolvern::test::Run(TOLVERN_TOOL, c.args);
    EXPECT_EQ(run.code, c.code) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("hunter2"), std::string::npos) << run.err;
  }
}

TEST_F(ClusterTool, ServesWithoutHubNamesOnOneMachinePrintsPeersAndForwardsFromStdin) {
  RedisServer redis;
  int portA = 0, portB = 0;
  const Lines common{"serve",     "--port",    "{port}", "--redis",
                     redis.Url(), "--cluster", "tools",  "--json"};
  Lines withForward = common;
  withForward.push_back("--forward");
  auto a = StartListening(TOLVERN_TOOL, withForward, "\"listening\"", portA);
  auto b = StartListening(TOLVERN_TOOL, common, "\"listening\"", portB);
  for (Process* hub : {a.get(), b.get()})
    ASSERT_TRUE(hub->WaitForLine("\"state\":\"peer-up\"", 15s)) << hub->Out() << hub->Err();
  RecordingClient a1, b1;
  ASSERT_TRUE(a1.ConnectTo(portA) && b1.ConnectTo(portB));
  // Sent again until it comes: b may not have registered b1 yet when the first one arrives.
  ASSERT_TRUE(PumpUntil([&] {
    a1.socket->SendMessage(1001, "across", true);
    return PumpUntil([&] { return !b1.received.empty(); }, 300ms);
  }));
  EXPECT_EQ(b1.received[0]->Message(), "across");
  const auto targeted = [&]() -> std::shared_ptr<CMessage> {
    for (const auto& m : b1.received)
      if (m->MessageID() == 1500) return m;
    return nullptr;
  };

  // A targeted send typed into a's stdin reaches b's client once a's directory knows it; a line
  // that is none is refused (lines are taken in order: by the time a send arrives, the line
  // before it has been read).
  a->Write("not a forward line\n");
  ASSERT_TRUE(PumpUntil([&] {
    a->Write(b1.socket->GetClientID() + " 1500 to b1 from a's stdin\n");
    return PumpUntil([&] { return targeted() != nullptr; }, 300ms);
  }));
  EXPECT_EQ(targeted()->Message(), "to b1 from a's stdin");

  // The other hub, stopped, leaves: a says so.
  b->Signal(SIGTERM);
  EXPECT_TRUE(a->WaitForLine("\"state\":\"peer-gone\"", 15s));
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0);
  EXPECT_NE(a->Err().find("--forward: not a line CLIENTID ID TEXT"), std::string::npos) << a->Err();
}

TEST_F(ClusterTool, ServeExitsAtStartUpOnARefusedPasswordOrANameHeldElsewhere) {
  RedisServer redis({"--requirepass", "right"});
  const std::string base =
      "redis://:" + std::string("wrong") + "@127.0.0.1:" + std::to_string(redis.Port());
  int port = 0;
  auto wrong =
      StartListening(TOLVERN_TOOL, {"serve", "--port", "{port}", "--redis", base, "--hub", "x"},
                     "listening on", port);
  EXPECT_EQ(wrong->Wait(), 2);
  EXPECT_NE(wrong->Out().find("WRONGPASS"), std::string::npos) << wrong->Out();
  EXPECT_NE(wrong->Err().find("cannot join the cluster"), std::string::npos) << wrong->Err();
  EXPECT_EQ(wrong->Out().find("wrong@"), std::string::npos);

  const std::string right = "redis://:right@127.0.0.1:" + std::to_string(redis.Port());
  int portA = 0, portB = 0;
  auto holder = Hub(right, "same", portA);
  auto twin = StartListening(
      TOLVERN_TOOL,
      {"serve", "--port", "{port}", "--redis", right, "--cluster", "tools", "--hub", "same"},
      "listening on", portB);
  EXPECT_EQ(twin->Wait(), 2);
  EXPECT_NE(twin->Out().find("held by another live instance"), std::string::npos) << twin->Out();
  EXPECT_TRUE(holder->Running());
}

}  // namespace
