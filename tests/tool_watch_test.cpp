// `tolvern watch` run as a process: its count, time limit and filter, timestamps and frames,
// waiting and reconnecting, and how it ends when the server drops the connection (a call too).
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/ports.h"
#include "support/tool_runs.h"
#include "tool.h"

using namespace tolvern;
using namespace tolvern::test;
using namespace std::chrono_literals;

// ---- watch: count, time limit, filter, timestamps, frames, reconnect -----------------------

TEST(Tool, WatchEndsAtItsCountOrItsTimeLimitAndSaysWhich) {
  HostedServer host;
  struct Case {
    Lines options;
    std::vector<int32_t> sent;  // the server sends these IDs once watch is connected
    int exit;
    std::vector<double> printed;
    const char* error;
  };
  const Case cases[] = {
      {{"-C", "2"}, {1001, 1002, 1003}, 0, {1001, 1002}, ""},
      {{"--count", "1", "--id", "1005"}, {1001, 1005, 1005}, 0, {1005}, ""},
      {{"-W", "1"}, {1001}, 3, {1001}, "the time limit of 1 s passed (1 messages)"},
      {{"-C", "5", "-W1.5"}, {1001, 1002}, 3, {1001, 1002}, "1.5 s passed after 2 of 5 messages"},
      {{"-i", "1001,1005-1006", "-i", "1010", "-C", "3"},
       {1002, 1005, 1007, 1010, 1001},
       0,
       {1005, 1010, 1001},
       ""},
  };
  for (const Case& c : cases) {
    Lines args{"watch", host.At(), "--json"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Process watch(kTool, args);
    ASSERT_TRUE(WaitForEvent(watch, "connected")) << watch.Err();
    for (const int32_t id : c.sent) host.server->SendMessage(id, "m" + std::to_string(id));
    EXPECT_EQ(watch.Wait(), c.exit) << c.options[0] << "\n" << watch.Err();
    std::vector<double> printed;
    for (const Json& event : JsonLines(watch.Out()))
      if (event["event"].text == "message") printed.push_back(event["id"].number);
    EXPECT_EQ(printed, c.printed) << c.options[0];
    EXPECT_TRUE(Contains(watch.Err(), c.error)) << watch.Err();
    if (c.exit == 3) {
      EXPECT_EQ(JsonLines(watch.Err()).at(0)["exit"].number, 3);
    }
  }
}

TEST(Tool, WatchShowsTimesFramesAndWhatItSkipped) {
  HostedServer host;
  Process json(kTool,
               {"watch", host.At(), "--json", "-v", "--timestamps", "--id", "1001", "-C", "1"});
  Process text(kTool, {"watch", host.At(), "--timestamps", "-C", "1"});
  ASSERT_TRUE(WaitForEvent(json, "connected")) << json.Err();
  ASSERT_TRUE(text.WaitForLine("connected to")) << text.Err();
  host.server->SendMessage(1002, "not wanted");
  host.server->SendMessage(1001, "hi");
  EXPECT_EQ(json.Wait(), 0) << json.Err();
  EXPECT_EQ(text.Wait(), 0) << text.Err();

  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}([+-]\d\d:\d\d|Z)?)");
  const std::vector<Json> events = JsonLines(json.Out());
  ASSERT_EQ(events.size(), 3u) << json.Out();
  EXPECT_EQ(events[1]["event"].text, "skipped");
  EXPECT_EQ(events[1]["id"].number, 1002);
  EXPECT_EQ(events[2]["event"].text, "message");
  EXPECT_EQ(events[2]["frame"].text, "<!010011hi!>");  // a host's send to all is a broadcast
  for (const Json& event : events) EXPECT_TRUE(std::regex_match(event["time"].text, time));

  const Lines lines = text.Lines();
  ASSERT_EQ(lines.size(), 2u) << text.Out();  // the skipped message is not shown without -v
  for (const std::string& line : lines) {
    const std::size_t space = line.find(' ');
    EXPECT_TRUE(std::regex_match(line.substr(0, space), time)) << line;
  }
  EXPECT_TRUE(Contains(lines[1], " message 1002 from " + host.At() + " (broadcast): not wanted"))
      << lines[1];
}

// JSON strings are UTF-8: a text that is not comes exactly too, in base64 beside it.
TEST(Tool, WatchJsonCarriesATextThatIsNotUtf8Exactly) {
  HostedServer host;
  Process watch(kTool, {"watch", host.At(), "--json", "-C", "2"});
  ASSERT_TRUE(WaitForEvent(watch, "connected")) << watch.Err();
  host.server->SendMessage(1001, "caf\xe9!");  // Latin-1
  host.server->SendMessage(1002, "caf\xc3\xa9!");
  EXPECT_EQ(watch.Wait(), 0) << watch.Err();
  const std::vector<Json> events = JsonLines(watch.Out());
  ASSERT_EQ(events.size(), 3u) << watch.Out();
  EXPECT_EQ(events[1]["text"].text, "caf\xef\xbf\xbd!");
  EXPECT_EQ(events[1]["textBase64"].text, "Y2Fm6SE=");
  EXPECT_EQ(events[2]["text"].text, "caf\xc3\xa9!");
  EXPECT_FALSE(events[2].Has("textBase64"));
}

TEST(Tool, WatchWaitsForTheServerAndReconnectsWithBackoff) {
  const int port = test::PickFreePort();
  const std::string at = "127.0.0.1:" + std::to_string(port);
  Process watch(kTool, {"watch", at, "--reconnect", "--json", "-C", "2"});
  std::vector<double> delays;
  for (int i = 0; i < 3; ++i) {
    const std::optional<Json> waiting = WaitForEvent(watch, "reconnecting");
    ASSERT_TRUE(waiting) << watch.Err();
    EXPECT_TRUE(Contains((*waiting)["why"].text, "Connection refused")) << (*waiting)["why"].text;
    delays.push_back((*waiting)["delayMs"].number);
  }
  EXPECT_EQ(delays, (std::vector<double>{100, 200, 400}));

  // serve -q comes up on the port: watch connects; of serve's lines only the message shows.
  auto serve = std::make_unique<Process>(kTool, Lines{"serve", "-p", std::to_string(port), "-q"});
  ASSERT_TRUE(WaitForEvent(watch, "connected")) << watch.Err() << serve->Err();
  ASSERT_EQ(test::Run(kTool, {"send", at, "1001", "first", "-b"}).code, 0);
  ASSERT_TRUE(WaitForEvent(watch, "message")) << watch.Out();
  ASSERT_TRUE(serve->WaitForLine("message 1001"));
  serve->Signal(SIGTERM);
  EXPECT_EQ(serve->Wait(), InterruptedExitCode(SIGTERM));
  EXPECT_EQ(serve->Lines().size(), 1u) << serve->Out();

  // The server goes: watch says so, waits from 0.1 s again, and connects to the next one.
  ASSERT_TRUE(WaitForEvent(watch, "closed"));
  const std::optional<Json> again = WaitForEvent(watch, "reconnecting");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["why"].text, "the server closed the connection");
  EXPECT_EQ((*again)["delayMs"].number, 100);
  serve = std::make_unique<Process>(kTool, Lines{"serve", "-p", std::to_string(port), "-q"});
  ASSERT_TRUE(WaitForEvent(watch, "connected")) << watch.Err();
  ASSERT_EQ(test::Run(kTool, {"send", at, "1001", "second", "-b"}).code, 0);
  EXPECT_EQ(watch.Wait(), 0) << watch.Err();  // -C 2 counts across connections
  EXPECT_TRUE(
      WaitForEvent(watch, "message", [](const Json& j) { return j["text"].text == "second"; }));
}

TEST(Tool, CallAndWatchEndWhenTheServerDropsTheConnection) {
  HostedServer host;
  host.server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
    host.server->GetAllClients().Item(call->RPCSender())->CloseSocket();
  };
  // Far within its time limit: the call ends when its connection does.
  Process call(kTool, {"call", host.At(), "7", "--timeout", "60"});
  EXPECT_EQ(call.Wait(10s), tool::exitcode::kFailure);
  EXPECT_NE(call.Err().find("the connection closed before the reply"), std::string::npos)
      << call.Err();

  // watch ends with 1 and says so once, as the error that ends it (text and JSON alike).
  Process text(kTool, {"watch", host.At()});
  Process json(kTool, {"watch", host.At(), "--json"});
  ASSERT_TRUE(text.WaitForLine("connected to")) << text.Err();
  ASSERT_TRUE(WaitForEvent(json, "connected")) << json.Err();
  host.server->CloseServerSocket();
  EXPECT_EQ(text.Wait(), tool::exitcode::kFailure);
  EXPECT_EQ(json.Wait(), tool::exitcode::kFailure);
  EXPECT_EQ(text.Lines().size(), 1u) << text.Out();  // "connected to ..." alone
  EXPECT_EQ(text.Err().rfind("tolvern: the server closed the connection", 0), 0u) << text.Err();
  EXPECT_EQ(text.Err().find("closed", text.Err().find("closed") + 1), std::string::npos)
      << text.Err();
  ASSERT_EQ(JsonLines(json.Out()).size(), 1u) << json.Out();
  const std::vector<Json> errors = JsonLines(json.Err());
  ASSERT_EQ(errors.size(), 1u) << json.Err();
  EXPECT_EQ(errors[0]["message"].text, "the server closed the connection");
  EXPECT_EQ(errors[0]["exit"].number, 1);

  // Nobody listens any more.
  const auto refused = test::Run(kTool, {"send", host.At(), "1001", "x"});
  EXPECT_EQ(refused.code, tool::exitcode::kFailure);
  EXPECT_NE(refused.err.find("Connection refused (error 10061)"), std::string::npos) << refused.err;
}
