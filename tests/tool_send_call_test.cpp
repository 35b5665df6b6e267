// `tolvern send`, `send-table` and `call` run as processes against a server the test hosts, the
// example programs and listeners that never answer: what they send, what they print (and leave
// out with -q), their time limits and failures.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/pump.h"
#include "support/silent_listener.h"
#include "support/tool_runs.h"
#include "tool.h"

using namespace tolvern;
using namespace tolvern::test;
using namespace std::chrono_literals;

TEST(Tool, SendWaitsUntilEverythingHasLeft) {
  HostedServer host;
  std::vector<std::string> received;
  host.server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    received.push_back(m->Message());
  };
#if defined(_WIN32)
  const std::string text(32000, 'x');  // a command line holds at most 32767 characters
#else
  const std::string text(100000, 'x');  // near the largest argument the system passes
#endif
  EXPECT_EQ(test::Run(kTool, {"send", host.At(), "1001", text}).code, 0);
  ASSERT_TRUE(test::PumpUntil([&] { return received.size() == 1; }));
  EXPECT_EQ(received[0], text);

  const auto refused = test::Run(kTool, {"send", host.At(), "1001", "a !> b"});
  EXPECT_EQ(refused.code, tool::exitcode::kBadInput);
  EXPECT_NE(refused.err.find("the frame end \"!>\""), std::string::npos) << refused.err;
}

// ---- send: lines, files and stdin ------------------------------------------------------------

TEST(Tool, SendTakesItsTextFromLinesFilesAndStdin) {
  HostedServer host;
  std::vector<std::string> received;
  std::vector<bool> broadcast;
  host.server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    received.push_back(m->DataSet() ? "table of " + std::to_string(m->DataSet()->CountRows())
                                    : m->Message());
    broadcast.push_back(m->Broadcast());
  };
  auto take = [&](std::size_t count) {
    EXPECT_TRUE(test::PumpUntil([&] { return received.size() >= count; })) << received.size();
    Lines got(received.begin(), received.end());
    received.clear();
    return got;
  };

  // "-": one message per line, empty lines skipped, "\r\n" as "\n"; a line that cannot travel
  // is named and skipped, the others still go, and the exit code says some were refused.
  auto lines = RunWithInput(kTool, {"send", host.At(), "1001", "-", "-b", "--json"},
                            "one\n\ntwo\r\nbad !> line\nthree");
  EXPECT_EQ(lines.code, tool::exitcode::kBadInput) << lines.err;
  EXPECT_TRUE(Contains(lines.err, "line 4 holds the frame end")) << lines.err;
  EXPECT_TRUE(Contains(lines.err, "1 line could not be sent: 4")) << lines.err;
  const std::vector<Json> sent = JsonLines(lines.out);
  ASSERT_EQ(sent.size(), 1u) << lines.out;
  EXPECT_EQ(sent[0]["messages"].number, 3);
  EXPECT_EQ(sent[0]["bytes"].number, 11);
  EXPECT_EQ(take(3), (Lines{"one", "two", "three"}));
  EXPECT_EQ(broadcast, (std::vector<bool>{true, true, true}));

  // --file: a text beyond the argument limit, and line breaks kept; "-" is stdin whole.
  const std::string big(300000, 'x');
  const std::string bigFile = WriteTempFile("big.txt", big);
  ASSERT_EQ(test::Run(kTool, {"send", host.At(), "1002", "--file", bigFile}).code, 0);
  ASSERT_EQ(
      test::Run(kTool, {"send", host.At(), "1002", "-f", WriteTempFile("two.txt", "a\nb\n")}).code,
      0);
  ASSERT_EQ(RunWithInput(kTool, {"send", host.At(), "1002", "--file", "-"}, "from\nstdin").code, 0);
  EXPECT_EQ(take(3), (Lines{big, "a\nb\n", "from\nstdin"}));

  // --lines with a file, or alone for stdin.
  ASSERT_EQ(test::Run(kTool, {"send", host.At(), "1003", "--lines", "-f",
                              WriteTempFile("lines.txt", "l1\nl2\n")})
                .code,
            0);
  ASSERT_EQ(RunWithInput(kTool, {"send", host.At(), "1003", "-l"}, "s1\ns2\n").code, 0);
  EXPECT_EQ(take(4), (Lines{"l1", "l2", "s1", "s2"}));

  // send-table "-": the CSV from stdin. -v shows the frame that left.
  const auto table =
      RunWithInput(kTool, {"send-table", host.At(), "1004", "-", "-v"}, "City,Land\nOslo,Norway\n");
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_TRUE(Contains(table.out, "frame <!010040City\\\\F;\\\\Oslo")) << table.out;
  EXPECT_EQ(take(1), (Lines{"table of 1"}));
  const auto badTable =
      RunWithInput(kTool, {"send-table", host.At(), "1004", "-"}, "City\n\"open\n");
  EXPECT_EQ(badTable.code, tool::exitcode::kBadInput);
  EXPECT_TRUE(Contains(badTable.err, "stdin: line 2: a quoted field has no closing quote"))
      << badTable.err;
}

TEST(Tool, QuietLeavesOutProgressLinesButNotWhatArrived) {
  HostedServer host;
  host.server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
    call->SetReturnString("answer");
    host.server->ReplyRPC(call);
  };
  const std::string csv = WriteTempFile("quiet.csv", "City,Land\nOslo,Norway\n");
  struct Case {
    Lines args;
    const char* out;
  };
  const Case cases[] = {
      {{"send", host.At(), "1001", "x", "-q"}, ""},
      {{"send", host.At(), "1001", "x", "-q", "--json"}, ""},
      {{"send-table", host.At(), "1001", csv, "--quiet"}, ""},
      {{"call", host.At(), "7", "-q"}, "answer\n"},
  };
  for (const Case& c : cases) {
    const auto run = test::Run(kTool, c.args);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, c.out) << c.args[0];
  }
  bool accepted = false;
  host.server->SocketAccept = [&](const std::string&, int16_t, const std::string&) {
    accepted = true;
  };
  Process watch(kTool, {"watch", host.At(), "-q", "-C", "1"});
  ASSERT_TRUE(test::PumpUntil([&] { return accepted; }));  // watch prints no "connected"
  host.server->SendMessage(1001, "only this");
  EXPECT_EQ(watch.Wait(), 0) << watch.Err();
  EXPECT_EQ(watch.Out(), "message 1001 from " + host.At() + " (broadcast): only this\n");
}

// ---- Connecting: time limit, names that do not resolve -----------------------------------------

TEST(Tool, EveryConnectingCommandGivesUpAtItsConnectTimeLimit) {
  const test::SilentListener silent;
  const std::string at = "127.0.0.1:" + std::to_string(silent.Port());
  const std::string csv = WriteTempFile("limit.csv", "City,Land\nOslo,Norway\n");
  struct Case {
    Lines args;
    int exit;
    const char* error;
  };
  const std::string within = "no connection to " + at + " within 0.3 s";
  const Case cases[] = {
      {{"send", at, "1001", "x"}, 1, within.c_str()},
      {{"send-table", at, "1001", csv}, 1, within.c_str()},
      {{"call", at, "7", "a"}, 1, within.c_str()},
      {{"watch", at}, 1, within.c_str()},
      {{"watch", at, "--reconnect", "-W", "1"}, 3, "the time limit of 1 s passed"},
  };
  for (const Case& c : cases) {
    Lines args = c.args;
    args.insert(args.end(), {"--connect-timeout", "0.3"});
    const auto run = test::Run(kTool, args);
    EXPECT_EQ(run.code, c.exit) << args[0] << "\n" << run.err;
    EXPECT_TRUE(Contains(run.err, c.error)) << run.err;
  }

  const auto unresolved = test::Run(kTool, {"send", "nosuch.invalid:5000", "1001", "x"});
  EXPECT_EQ(unresolved.code, tool::exitcode::kFailure);
  EXPECT_EQ(unresolved.err.rfind("tolvern: cannot resolve nosuch.invalid: error 5", 0), 0u)
      << unresolved.err;
  const auto listen = test::Run(kTool, {"serve", "--address", "nosuch.invalid"});
  EXPECT_EQ(listen.code, tool::exitcode::kFailure);
  EXPECT_EQ(listen.err.rfind("tolvern: cannot resolve nosuch.invalid", 0), 0u) << listen.err;
}

// ---- Failures: time-out, closed connection, nobody there ---------------------------------------

TEST(Tool, UnansweredCallEndsWithTheLibrarysTimeoutError) {
  HostedServer host;
  int calls = 0;
  host.server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>&) { ++calls; };

  const auto text = test::Run(kTool, {"call", host.At(), "7", "a", "--timeout", "1"});
  EXPECT_EQ(text.code, tool::exitcode::kTimedOut);
  EXPECT_NE(text.err.find("no reply within 1 s: error -2147171502 (Tolvern.DLL): RPC waiting for "
                          "results time expired - Tolvern.DLL->CClientSocket.GetRPCReturn() - "
                          "Tolvern.DLL->CClientSocket.RPC()"),
            std::string::npos)
      << text.err;
  EXPECT_EQ(text.out, "");

  const auto json = test::Run(kTool, {"call", host.At(), "7", "--timeout", "1", "--json"});
  EXPECT_EQ(json.code, 3);
  const std::vector<Json> errors = JsonLines(json.err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["number"].number, -2147171502.0);
  EXPECT_EQ(errors[0]["source"].text, "Tolvern.DLL");
  EXPECT_EQ(calls, 2);

  // A limit with a fraction of a second (the library counts whole ones) is the tool's own.
  const auto fraction = test::Run(kTool, {"call", host.At(), "7", "-t", "0.3"});
  EXPECT_EQ(fraction.code, tool::exitcode::kTimedOut);
  EXPECT_TRUE(Contains(fraction.err, "call 7 to " + host.At() + ": no reply within 0.3 s"))
      << fraction.err;
  EXPECT_EQ(calls, 3);
}

// ---- The tool and the servers the examples host ------------------------------------------------

#ifdef TOLVERN_RPC_SERVICE
TEST(Tool, CallsTheExampleRpcServiceAndPrintsItsTable) {
  const Listening service(TOLVERN_RPC_SERVICE, {"serve", "{port}"}, "listening on");
  const std::string at = service.At();

  const auto json = test::Run(kTool, {"call", at, "100", "Norway", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const std::vector<Json> replies = JsonLines(json.out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["text"].text, "2 cities in Norway");
  EXPECT_EQ(Rows(replies[0]["dataset"]),
            (std::vector<Lines>{{"City=Oslo", "Population=709000"},
                                {"City=Bergen", "Population=291000"}}));

  const auto text = test::Run(kTool, {"call", at, "101"});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "3 countries\n"
            "Country | Cities\n"
            "--------+-------\n"
            "Denmark | 2\n"
            "Norway  | 2\n"
            "Sweden  | 1\n");
}
#endif

#ifdef TOLVERN_CHAT
TEST(Tool, SendsIntoTheExampleChat) {
  const Listening chat(TOLVERN_CHAT, {"server", "{port}"}, "listening on");
  Process reader(TOLVERN_CHAT, {"client", std::to_string(chat.port), "reader"});
  ASSERT_TRUE(reader.WaitForLine("connected as")) << reader.Err();

  ASSERT_EQ(test::Run(kTool, {"send", chat.At(), "1001", "tool: hello chat", "--broadcast"}).code,
            0);
  EXPECT_TRUE(reader.WaitForLine("tool: hello chat")) << reader.Out();
  reader.CloseInput();
  EXPECT_EQ(reader.Wait(), 0);
}
#endif
