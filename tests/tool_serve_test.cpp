// `tolvern serve` run as a process: with send, call and watch talking to it, its statistics,
// its rules for answering calls, and what it reports of callers that left, of messages that are
// not what they claim and of texts that could pass for records.
#include <gtest/gtest.h>

#include <csignal>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/frame_peer.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/tool_runs.h"
#include "tool.h"

using namespace tolvern;
using namespace tolvern::test;
using namespace std::chrono_literals;

// ---- serve, send, send-table, call and watch together ------------------------------------------

TEST(Tool, ServeSendCallAndWatchTalkToEachOther) {
  Listening serve(kTool, {"serve", "--port", "{port}", "--json"}, "\"listening\"");
  Process watch(kTool, {"watch", serve.At(), "--json"});
  const std::optional<Json> connected = WaitForEvent(watch, "connected");
  ASSERT_TRUE(connected) << watch.Err();
  const std::string watcher = (*connected)["client"].text;
  EXPECT_EQ((*connected)["server"].text, serve.At());
  ASSERT_TRUE(WaitForEvent(*serve.process, "accept",
                           [&](const Json& j) { return j["client"].text == watcher; }));

  // A broadcast: serve prints it and relays it to watch. A message to the server alone is not.
  const auto sent =
      test::Run(kTool, {"send", serve.At(), "1001", "hello, all", "--broadcast", "--json"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  const std::vector<Json> sentEvents = JsonLines(sent.out);
  ASSERT_EQ(sentEvents.size(), 1u);
  EXPECT_EQ(sentEvents[0]["event"].text, "sent");
  EXPECT_EQ(sentEvents[0]["bytes"].number, 10);
  ASSERT_EQ(test::Run(kTool, {"send", serve.At(), "1002", "just the server"}).code, 0);

  std::optional<Json> got =
      WaitForEvent(*serve.process, "message", [](const Json& j) { return j["id"].number == 1001; });
  ASSERT_TRUE(got) << serve.process->Out();
  EXPECT_EQ((*got)["text"].text, "hello, all");
  EXPECT_TRUE((*got)["broadcast"].boolean);
  EXPECT_TRUE((*got)["relayed"].boolean);
  ASSERT_TRUE(WaitForEvent(*serve.process, "message",
                           [](const Json& j) { return j["text"].text == "just the server"; }));
  got = WaitForEvent(watch, "message");
  ASSERT_TRUE(got) << watch.Out();
  EXPECT_EQ((*got)["text"].text, "hello, all");
  EXPECT_EQ((*got)["from"].text, serve.At());

  // A CSV file with quoted fields arrives as a data set, printed row by row.
  const std::string csv = WriteTempFile(
      "cities.csv", "City,Note\r\nOslo,\"cold, \"\"bright\"\"\"\r\nBergen,\"rain\nand more\"\r\n");
  ASSERT_EQ(test::Run(kTool, {"send-table", serve.At(), "1003", csv}).code, 0);
  got = WaitForEvent(*serve.process, "message", [](const Json& j) { return j.Has("dataset"); });
  ASSERT_TRUE(got) << serve.process->Out();
  EXPECT_EQ(Rows((*got)["dataset"]), (std::vector<Lines>{{"City=Oslo", "Note=cold, \"bright\""},
                                                         {"City=Bergen", "Note=rain\nand more"}}));

  // A call is answered with its parameters joined by ",".
  const auto call = test::Run(kTool, {"call", serve.At(), "7", "a", "12", "--json"});
  ASSERT_EQ(call.code, 0) << call.err;
  const std::vector<Json> replies = JsonLines(call.out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["event"].text, "reply");
  EXPECT_EQ(replies[0]["text"].text, "a,12");
  EXPECT_TRUE(replies[0]["dataset"].IsNull());
  got = WaitForEvent(*serve.process, "call");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["rpc"].number, 7);
  ASSERT_EQ((*got)["params"].items.size(), 2u);
  EXPECT_EQ((*got)["params"][1].text, "12");
  EXPECT_EQ((*got)["reply"].text, "a,12");
  EXPECT_EQ(test::Run(kTool, {"call", serve.At(), "8"}).out, "\n");  // no values: empty text
  // Options may follow the values; "--" ends them.
  EXPECT_EQ(test::Run(kTool, {"call", serve.At(), "7", "a", "-t", "1"}).out, "a\n");
  EXPECT_EQ(test::Run(kTool, {"call", serve.At(), "7", "a", "--", "-t", "1"}).out, "a,-t,1\n");

  // Interrupted, watch ends with 0; serve reports its close, then ends with 0 too.
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait(), InterruptedExitCode(SIGTERM)) << watch.Err();
  EXPECT_EQ(watch.Out().find("just the server"), std::string::npos);
  EXPECT_TRUE(WaitForEvent(*serve.process, "close",
                           [&](const Json& j) { return j["client"].text == watcher; }));
  serve.process->Signal(SIGINT);
  EXPECT_EQ(serve.process->Wait(), InterruptedExitCode(SIGINT)) << serve.process->Err();
  EXPECT_EQ(serve.process->Err(), "");
  for (const Json& event : JsonLines(serve.process->Out())) EXPECT_TRUE(event.Has("event"));
}

// serve --stats prints the endpoint's statistics every few seconds and once more on exit, in
// JSON with every figure and each connection, in text as a line and a line per connection.
TEST(Tool, ServeStatsPrintsTheFiguresEveryFewSecondsAndOnExit) {
  Listening serve(kTool, {"serve", "--port", "{port}", "--json", "--stats", "0.2"},
                  "\"listening\"");
  ASSERT_EQ(test::Run(kTool, {"send", serve.At(), "1001", "one"}).code, 0);
  ASSERT_EQ(test::Run(kTool, {"send", serve.At(), "1002", "two"}).code, 0);
  Process watch(kTool, {"watch", serve.At(), "--json"});
  ASSERT_TRUE(WaitForEvent(watch, "connected"));
  const std::optional<Json> stats = WaitForEvent(*serve.process, "stats", [](const Json& j) {
    return j["messagesIn"].number == 2 && j["connections"].items.size() == 1;
  });
  ASSERT_TRUE(stats) << serve.process->Out();
  EXPECT_EQ((*stats)["bytesIn"].number, 2 * 13);
  // Every counter under its member's name, the endpoint's and each connection's.
  const Json& one = (*stats)["connections"][0];
  for (const StatisticsCounter& counter : kStatisticsCounters) {
    EXPECT_TRUE((*stats).Has(counter.name)) << counter.name;
    EXPECT_EQ(one.Has(counter.name), counter.connection != nullptr) << counter.name;
  }
  EXPECT_TRUE((*stats).Has("pausedConnections"));
  EXPECT_TRUE(one["connected"].boolean);
  EXPECT_EQ(one["messagesIn"].number, 0);
  EXPECT_FALSE(one["readingPaused"].boolean);
  EXPECT_TRUE(one.Has("closedAtBound"));
  serve.process->Signal(SIGINT);
  EXPECT_EQ(serve.process->Wait(), InterruptedExitCode(SIGINT)) << serve.process->Err();
#if !defined(_WIN32)  // the figures on exit follow an interrupt, which only POSIX can send here
  const std::vector<Json> events = JsonLines(serve.process->Out());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"].text, "stats") << "the figures on exit";

  // Text: without a period the figures come every 5 s, and on exit.
  Listening text(kTool, {"serve", "--port", "{port}", "--stats"}, "listening on");
  ASSERT_EQ(test::Run(kTool, {"send", text.At(), "1001", "hello"}).code, 0);
  ASSERT_TRUE(text.process->WaitForLine("close ")) << text.process->Out();  // the sender left
  text.process->Signal(SIGTERM);
  EXPECT_EQ(text.process->Wait(), 0) << text.process->Err();
  EXPECT_TRUE(Contains(text.process->Out(),
                       "stats: 0 connections (0 paused): messagesIn 1, bytesIn 15 B, "
                       "messagesOut 0, bytesOut 0 B, framesDropped 0"))
      << text.process->Out();
#endif
  const auto bad = test::Run(kTool, {"serve", "--stats=0"});
  EXPECT_EQ(bad.code, tool::exitcode::kBadInput);
  EXPECT_TRUE(Contains(bad.err, "--stats")) << bad.err;
}

// serve --max-connections and --allow: a peer past the limit or outside the list is closed at
// once, never announced, and counted in --stats; a bad list is bad input naming the entry.
TEST(Tool, ServeRefusesPeersPastTheLimitOrOutsideTheList) {
  Listening serve(kTool,
                  {"serve", "--port", "{port}", "--json", "--stats", "0.2", "--max-connections",
                   "1", "--allow", "127.0.0.1, 10.0.0.0/8"},
                  "\"listening\"");
  RawSocket first = RawSocket::Connect(serve.port);
  ASSERT_TRUE(WaitForEvent(*serve.process, "accept")) << serve.process->Out();
  RawSocket second = RawSocket::Connect(serve.port);
  RawSocket outsider = RawSocket::ConnectFrom(2, serve.port);
  EXPECT_TRUE(second.WaitPeerClosed(10s));
  EXPECT_TRUE(outsider.WaitPeerClosed(10s));
  const std::optional<Json> stats = WaitForEvent(*serve.process, "stats", [](const Json& j) {
    return j["refusedAtLimit"].number == 1 && j["refusedByAddress"].number == 1;
  });
  ASSERT_TRUE(stats) << serve.process->Out();
  EXPECT_EQ((*stats)["maxConnections"].number, 1);
  EXPECT_EQ((*stats)["openConnections"].number, 1);
  int accepts = 0;
  for (const Json& event : JsonLines(serve.process->Out()))
    if (event["event"].text == "accept") ++accepts;
  EXPECT_EQ(accepts, 1);

  const auto bad = test::Run(kTool, {"serve", "--allow", "10.0.0.0/8,10.0.0.300"});
  EXPECT_EQ(bad.code, tool::exitcode::kBadInput);
  EXPECT_TRUE(Contains(bad.err, "\"10.0.0.300\"")) << bad.err;
  EXPECT_EQ(test::Run(kTool, {"serve", "--max-connections", "0"}).code, tool::exitcode::kBadInput);
}

TEST(Tool, ServeOnSeveralThreadsRelaysAcrossThemAnswersAndSumsTheFigures) {
  Listening serve(kTool,
                  {"serve", "--port", "{port}", "--json", "--threads", "3", "--stats", "0.2"},
                  "\"listening\"");
  std::vector<std::unique_ptr<Process>> watches;
  for (int i = 0; i < 4; ++i) {
    watches.push_back(std::make_unique<Process>(kTool, Lines{"watch", serve.At(), "--json"}));
    ASSERT_TRUE(WaitForEvent(*watches.back(), "connected")) << watches.back()->Err();
  }
  // Every watch hears the broadcast, whichever thread holds it; calls are answered.
  ASSERT_EQ(test::Run(kTool, {"send", serve.At(), "1001", "to all", "--broadcast"}).code, 0);
  for (const auto& watch : watches)
    ASSERT_TRUE(WaitForEvent(*watch, "message", [](const Json& j) {
      return j["text"].text == "to all";
    })) << watch->Out();
  for (const char* value : {"a", "b", "c"}) {
    const auto call = test::Run(kTool, {"call", serve.At(), "7", value});
    ASSERT_EQ(call.code, 0) << call.err;
    EXPECT_EQ(call.out, std::string(value) + "\n");
  }
  // The figures are the threads' sums: one broadcast and three calls came in.
  ASSERT_TRUE(WaitForEvent(*serve.process, "stats", [](const Json& j) {
    return j["messagesIn"].number == 4 && j["connections"].items.size() == 4;
  })) << serve.process->Out();
  const auto bad = test::Run(kTool, {"serve", "--threads", "0"});
  EXPECT_EQ(bad.code, tool::exitcode::kBadInput);
  EXPECT_TRUE(Contains(bad.err, "--threads")) << bad.err;
}

TEST(Tool, ServeOnSeveralThreadsStampsEveryLineWithTheLocalTime) {
  // Each thread stamps its own lines: the local time is taken without a buffer they share.
  Listening serve(kTool, {"serve", "--port", "{port}", "--json", "--threads", "3", "--timestamps"},
                  "\"listening\"");
  const std::size_t stampSize = std::string("2025-01-31T14:05:09.123+01:00").size();
  for (const char* value : {"a", "b", "c", "d", "e", "f"}) {
    const auto call = test::Run(kTool, {"call", serve.At(), "7", value});
    ASSERT_EQ(call.code, 0) << call.err;
    const std::optional<Json> line = WaitForEvent(
        *serve.process, "call", [&](const Json& j) { return j["reply"].text == value; });
    ASSERT_TRUE(line) << serve.process->Out();
    const std::string time = (*line)["time"].text;
    ASSERT_EQ(time.size(), stampSize) << time;
    EXPECT_EQ(time[4], '-');
    EXPECT_EQ(time[10], 'T');
    EXPECT_EQ(time[19], '.');
    EXPECT_NE(time.substr(0, 4), "1900") << time;
  }
}

// ---- serve: answering by rules, what it reports ------------------------------------------------

TEST(Tool, ServeAnswersCallsByTheUsersRulesWithoutAShell) {
#if defined(_WIN32)
  GTEST_SKIP() << "serve --exec runs POSIX programs; the tool refuses it on Windows";
#else
  const std::string dir = ::testing::TempDir();
  const std::string marker = dir + "tolvern_exec_marker";
  ::unlink(marker.c_str());
  const std::string script =
      WriteTempFile("answer.sh",
                    "#!/bin/sh\n"
                    "[ \"$1\" = fixed ] || exit 9\n"
                    "shift\n"
                    "case \"$1\" in\n"
                    "  fail) echo failing >&2; exit 4 ;;\n"
                    "  slow) exec sleep 30 ;;\n"
                    "  big) exec head -c 2000000 /dev/zero ;;\n"
                    "  env) echo \"$TOLVERN_RPCID $TOLVERN_SENDER\"; exit 0 ;;\n"
                    "esac\n"
                    "printf '%s|' \"$@\"\n"
                    "echo\n");
  ::chmod(script.c_str(), 0755);
  Listening serve(kTool,
                  {"serve", "--port", "{port}", "--json", "-v", "--reply", "9=nine", "--reply",
                   "10=", "--exec", script + " fixed", "--exec-timeout", "0.5"},
                  "\"listening\"");

  struct Case {
    Lines values;
    int32_t rpc;
    int exit;
    const char* reply;  // how the output starts, or what serve says of a call it did not answer
  };
  const std::string touch = "$(touch " + marker + ")";
  const Case cases[] = {
      {{"x"}, 9, 0, "nine\n"},
      {{}, 10, 0, "\n"},
      {{"a b", touch, ";", "*", "-- x"}, 7, 0, ""},  // the values as they are, not for a shell
      {{"env"}, 8, 0, "8 127.0.0.1:"},
      {{"fail"}, 7, 3, "exited with code 4"},
      {{"slow"}, 7, 3, "ran longer than --exec-timeout and was stopped"},
      {{"big"}, 7, 3, "printed more than 1048576 bytes and was stopped"},
  };
  std::vector<std::unique_ptr<Process>> calls;
  for (const Case& c : cases) {
    Lines args{"call", serve.At(), std::to_string(c.rpc), "-t", "3", "--"};
    args.insert(args.end(), c.values.begin(), c.values.end());
    calls.push_back(std::make_unique<Process>(kTool, args));
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(calls[i]->Wait(), c.exit) << i << ": " << calls[i]->Err();
    if (c.exit == 0 && c.values.size() > 2) {
      EXPECT_EQ(calls[i]->Out(), "a b|" + touch + "|;|*|-- x|\n");
    } else if (c.exit == 0) {
      EXPECT_EQ(calls[i]->Out().rfind(c.reply, 0), 0u) << calls[i]->Out();
    } else {
      EXPECT_TRUE(WaitForEvent(*serve.process, "call",
                               [&](const Json& j) { return Contains(j["error"].text, c.reply); }))
          << c.reply << "\n"
          << serve.process->Out();
    }
  }
  struct stat info {};
  EXPECT_NE(::stat(marker.c_str(), &info), 0) << "a value ran as a shell command";
  EXPECT_TRUE(WaitForEvent(*serve.process, "call-arrived",
                           [](const Json& j) { return j["how"].text == "--exec"; }));
#endif
}

TEST(Tool, ServeSaysWhenACallerHasGoneBeforeItsReply) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs serve --exec and a named pipe (mkfifo): POSIX only";
#else
  // The command answering the call blocks on a pipe until the test has seen the caller go.
  const std::string fifo = ::testing::TempDir() + "tolvern_release";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Listening serve(kTool, {"serve", "--port", "{port}", "--json", "--exec", "head -c 1 " + fifo},
                  "\"listening\"");

  // A peer that sends a call and then half-closes: the server cannot answer it any more.
  CRPC request;
  request.SetRPCID(7);
  test::RawSocket peer = test::RawSocket::Connect(serve.port);
  peer.SendAll(Frame(1, request.CreateRPCStream()));
  peer.ShutdownWrite();
  ASSERT_TRUE(WaitForEvent(*serve.process, "close")) << serve.process->Out();

  int writer = -1;
  ASSERT_TRUE(test::PumpUntil([&] {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // once head reads it
    return writer >= 0;
  }));
  ASSERT_EQ(::write(writer, "x", 1), 1);
  ::close(writer);
  const std::optional<Json> call = WaitForEvent(*serve.process, "call");
  ASSERT_TRUE(call) << serve.process->Out();
  EXPECT_FALSE(call->Has("reply"));
  EXPECT_EQ((*call)["error"].text, "the caller's connection has closed");
  ::unlink(fifo.c_str());
#endif
}

TEST(Tool, ServeAndWatchReportMessagesThatAreNotWhatTheyClaim) {
  Listening serve(kTool, {"serve", "--port", "{port}", "--json", "-v"}, "\"listening\"");
  struct Case {
    std::string frame;
    std::string shown;  // the frame -v prints: as the record writes it
    const char* event;
    const char* reason;
    bool relayed;
  };
  const Case cases[] = {
      {Frame(1, "hello"), Frame(1, "hello"), "malformed",
       "its ID is 1 (a call) but its text is no call record", false},
      {Frame(1001, "no data set here\\R;\\"), Frame(1001, "no data set here\\R;\\"), "malformed",
       "ends like a data set", false},
      {"<!000050x!>", "<!000050x!>", "malformed", "its ID 5 is reserved (IDs are 1 and 1001 up)",
       false},
      // A broadcast with no number for an ID: the library relays no reserved ID.
      {"<!abcde1x!>", "<!000001x!>", "malformed", "its ID field reads 0", false},
      {Frame(1001, "fine", true), Frame(1001, "fine", true), "message", "", true},
  };
  test::RawSocket peer = test::RawSocket::Connect(serve.port);
  for (const Case& c : cases) peer.SendAll(c.frame);
  for (const Case& c : cases) {
    const std::optional<Json> got = WaitForEvent(
        *serve.process, c.event, [&](const Json& j) { return j["frame"].text == c.shown; });
    ASSERT_TRUE(got) << c.frame << "\n" << serve.process->Out();
    EXPECT_TRUE(Contains((*got)["reason"].text, c.reason)) << (*got)["reason"].text;
    EXPECT_EQ((*got)["relayed"].boolean, c.relayed) << c.frame;
    EXPECT_FALSE(got->Has("dataset")) << c.frame;
  }

  // At a client: an ID-1 message that is no call reply is raised, and shown as malformed.
  HostedServer host;
  Process watch(kTool, {"watch", host.At(), "-C", "1"});
  ASSERT_TRUE(watch.WaitForLine("connected to")) << watch.Err();
  host.server->SendMessage(1, "not a reply");
  EXPECT_EQ(watch.Wait(), 0) << watch.Err();
  EXPECT_TRUE(Contains(watch.Out(), "malformed message 1 from " + host.At() +
                                        " (broadcast), its ID is 1 (a call) but its text is no "
                                        "call record: not a reply"))
      << watch.Out();
}

TEST(Tool, TextOutputKeepsEachRecordOnALineOfItsOwn) {
  Listening serve(kTool, {"serve", "--port", "{port}"}, "listening on");
  const std::string forged = "first\nmessage 1001 from 10.0.0.9:5: forged\t\x1b[2J C:\\dir";
  ASSERT_EQ(
      test::Run(kTool, {"send", serve.At(), "1001", "-f", WriteTempFile("forged.txt", forged)})
          .code,
      0);
  const std::optional<std::string> line = serve.process->WaitForLine("message 1001 from 127");
  ASSERT_TRUE(line) << serve.process->Out();
  EXPECT_TRUE(
      Contains(*line, ": first\\nmessage 1001 from 10.0.0.9:5: forged\\t\\x1b[2J C:\\\\dir"))
      << *line;
  serve.process->Signal(SIGTERM);
  EXPECT_EQ(serve.process->Wait(), InterruptedExitCode(SIGTERM));
  for (const std::string& l : serve.process->Lines())
    EXPECT_NE(l.rfind("message 1001 from 10.0.0.9", 0), 0u) << l;
}

TEST(Tool, ServeRaisesItsDescriptorLimitAndSaysHowManyConnectionsFit) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no descriptor limit for sockets";
#else
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  Listening serve(kTool, {"serve", "--port", "{port}", "--json", "--timestamps"}, "\"listening\"");
  const std::optional<Json> listening = Json::Parse(serve.process->Lines().at(0));
  ASSERT_TRUE(listening) << serve.process->Out();
  EXPECT_EQ((*listening)["time"].text.size(), std::string("2025-01-31T14:05:09.123+01:00").size())
      << (*listening)["time"].text;
  if (limit.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "no hard limit to raise to";
  EXPECT_EQ((*listening)["connections"].number, static_cast<double>(limit.rlim_max) - 16);
#endif
}
