// Smoke tests of the demo, the README's quick start and the examples, each started as a process
// on a free port the way a user runs it, its output checked.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/ports.h"
#include "support/process.h"

using namespace std::chrono_literals;
using tolvern::test::Process;
using Lines = std::vector<std::string>;

#ifdef TOLVERN_DEMO

TEST(Examples, DemoTellsTheWholeStoryAndExitsZero) {
  const auto run = tolvern::test::Run(TOLVERN_DEMO, {}, 30s);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  // In the order the transcript tells it.
  const char* const steps[] = {
      "server  listening on 127.0.0.1:",
      "alice   connected as 127.0.0.1:",
      "carol   connected as 127.0.0.1:",
      "server  received 1001 from alice (broadcast)",
      "bob     received 1001 (broadcast) from the server: \"hello everyone",
      "carol   received 1001 (broadcast) from the server",
      "server  received 1002 from bob: a data set of 3 rows",
      "          Bergen | Norway  | 291000",
      "carol   got the returned text \"2 values received\"",
      "          2        | 12",
      "alice   error -2147171502 from Tolvern.DLL:",
      ("RPC waiting for results time expired - Tolvern.DLL->CClientSocket.GetRPCReturn() - "
       "Tolvern.DLL->CClientSocket.RPC()"),  // one step, in two pieces
      "server  swept 1 closed connection (bob); 2 clients remain",
      "Done",
  };
  std::size_t at = 0;
  for (const char* step : steps) {
    const std::size_t found = run.out.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << step << "\n" << run.out;
    at = found;
  }
  EXPECT_EQ(run.out.find("alice   received"), std::string::npos);  // the sender gets no relay
}

TEST(Examples, QuickStartOfTheReadmeRuns) {
  for (int attempt = 0;; ++attempt) {
    const int port = tolvern::test::PickFreePort();
    const auto run = tolvern::test::Run(TOLVERN_QUICK_START, {std::to_string(port)});
    if (run.code != 0 && run.err.find("Address already in use") != std::string::npos &&
        attempt < 20)
      continue;  // another process took the port meanwhile
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "got 2 values\na\n");
    break;
  }
}

TEST(Examples, ChatRelaysALineToTheOtherClients) {
  int port = 0;
  const auto server =
      tolvern::test::StartListening(TOLVERN_CHAT, Lines{"server", "{port}"}, "listening on", port);
  Process alice(TOLVERN_CHAT, {"client", std::to_string(port), "alice"});
  ASSERT_TRUE(alice.WaitForLine("connected as")) << alice.Err();
  Process bob(TOLVERN_CHAT, {"client", std::to_string(port), "bob"});
  const auto bobConnected = bob.WaitForLine("connected as ");
  ASSERT_TRUE(bobConnected) << bob.Err();
  const std::string bobId = bobConnected->substr(std::string("connected as ").size());
  ASSERT_TRUE(alice.WaitForLine("* " + bobId + " joined"));

  alice.Write("hello bob\n");
  EXPECT_TRUE(bob.WaitForLine("alice: hello bob")) << bob.Out();
  EXPECT_TRUE(server->WaitForLine("says: alice: hello bob"));
  bob.Write("hi alice\n");
  EXPECT_TRUE(alice.WaitForLine("bob: hi alice")) << alice.Out();
  EXPECT_EQ(alice.Out().find("alice: hello bob"), std::string::npos);  // not back to its sender

  // At the end of its input a client leaves; the server tells the others.
  bob.CloseInput();
  EXPECT_EQ(bob.Wait(), 0) << bob.Err();
  EXPECT_TRUE(alice.WaitForLine("* " + bobId + " left")) << alice.Out();
  EXPECT_TRUE(server->WaitForLine(bobId + " left"));
  alice.CloseInput();
  EXPECT_EQ(alice.Wait(), 0) << alice.Err();
}

TEST(Examples, RpcServiceAnswersWithADataSet) {
  int port = 0;
  const auto service = tolvern::test::StartListening(TOLVERN_RPC_SERVICE, Lines{"serve", "{port}"},
                                                     "listening on", port);
  const auto ask =
      tolvern::test::Run(TOLVERN_RPC_SERVICE, {"ask", std::to_string(port), "Denmark"});
  EXPECT_EQ(ask.code, 0) << ask.err;
  EXPECT_EQ(ask.out, "2 cities in Denmark\n  Aarhus: 285000\n  Copenhagen: 660000\n");
  EXPECT_TRUE(service->WaitForLine("call 100 from 127.0.0.1:"));

  const auto none = tolvern::test::Run(TOLVERN_RPC_SERVICE, {"ask", std::to_string(port), "Peru"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "0 cities in Peru\n");  // a data set without rows arrives as none
}

#else
TEST(Examples, NotBuilt) {
  GTEST_SKIP() << "the examples are not built (TOLVERN_BUILD_EXAMPLES=OFF)";
}
#endif
