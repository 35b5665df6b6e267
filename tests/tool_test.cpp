// The `tolvern` tool: its CSV reader, and the tool run as a process as a user runs it: serve,
// send, send-table, call and watch talking to each other and to servers this test or an example
// hosts, --json output parsed, exit codes on bad input, time-outs and failures.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/pump.h"
#include "tolvern/tolvern.h"

#ifdef TOLVERN_TOOL
#include "csv.h"
#include "tool.h"
#endif

using namespace tolvern;
using namespace std::chrono_literals;
using test::Json;
using test::Process;

#ifdef TOLVERN_TOOL

namespace {

const std::string kTool = TOLVERN_TOOL;
using Lines = std::vector<std::string>;

/// Each line of `text` as JSON; fails the test for a line that is not one object.
std::vector<Json> JsonLines(const std::string& text) {
  std::vector<Json> objects;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    std::optional<Json> parsed = Json::Parse(line);
    EXPECT_TRUE(parsed && parsed->type == Json::Type::Object) << "not a JSON object: " << line;
    if (parsed) objects.push_back(std::move(*parsed));
  }
  return objects;
}

/// The JSON object of a line that has "event":`event` and for which `also` holds.
std::optional<Json> WaitForEvent(Process& p, const std::string& event,
                                 const std::function<bool(const Json&)>& also = nullptr) {
  std::optional<Json> found;
  p.WaitForLine([&](const std::string& line) {
    std::optional<Json> j = Json::Parse(line);
    if (!j || (*j)["event"].text != event || (also && !also(*j))) return false;
    found = std::move(j);
    return true;
  });
  return found;
}

/// The rows of a --json data set as lists of "name=value".
std::vector<Lines> Rows(const Json& dataset) {
  std::vector<Lines> rows;
  for (const Json& row : dataset.items) {
    Lines columns;
    for (const auto& [name, value] : row.members) columns.push_back(name + "=" + value.text);
    rows.push_back(columns);
  }
  return rows;
}

std::string WriteTempFile(const std::string& name, const std::string& content) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

/// A program listening on a free port (see test::StartListening) and where to reach it.
struct Listening {
  Listening(const std::string& path, const Lines& args, const std::string& ready)
      : process(test::StartListening(path, args, ready, port)) {}
  std::string At() const { return "127.0.0.1:" + std::to_string(port); }

  int port = 0;
  std::unique_ptr<Process> process;
};

/// A server endpoint hosted by this test on a free port; the waits of Process run its loop.
struct HostedServer {
  HostedServer() {
    port = test::StartOnFreePort([&](int p) { server->Listen("127.0.0.1", p); });
  }
  std::string At() const { return "127.0.0.1:" + std::to_string(port); }

  std::shared_ptr<CServerSocket> server = CServerSocket::Create();
  int port = 0;
  Timer raising = EventLoop::Current().Every(1ms, [this] { server->RaiseMessages(); });
};

}  // namespace

// ---- The CSV reader --------------------------------------------------------------------------

TEST(ToolCsv, SplitsRecordsAndFieldsAsQuoted) {
  struct Case {
    const char* text;
    std::vector<Lines> records;
  };
  const Case cases[] = {
      {"a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"a,b\r\n1,2", {{"a", "b"}, {"1", "2"}}},  // CRLF, no final break
      {"\xEF\xBB\xBF"
       "a\n\n1\n",
       {{"a"}, {"1"}}},                                           // BOM, empty line
      {"a,b,c\n,,\n", {{"a", "b", "c"}, {"", "", ""}}},           // empty fields
      {"\"x,y\",\"say \"\"hi\"\"\"\n", {{"x,y", "say \"hi\""}}},  // commas, quotes
      {"\"two\nlines\",\"\"\n", {{"two\nlines", ""}}},            // a break, empty quoted
      {"5\" disk,b\n", {{"5\" disk", "b"}}},                      // a quote mid-field
      {" a , b \n", {{" a ", " b "}}},                            // spaces are kept
  };
  for (const Case& c : cases) {
    std::vector<Lines> got;
    for (const auto& record : tool::ParseCsv(c.text)) got.push_back(record.fields);
    EXPECT_EQ(got, c.records) << c.text;
  }
  const auto records = tool::ParseCsv("h\n\"1\n2\"\n3\n");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].line, 4);  // lines are counted inside quoted fields too
}

TEST(ToolCsv, RefusesWhatWouldNotTravelNamingTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "empty"},
      {"Name,City\n", "no rows"},
      {"Name,\"City\nAlice,Oslo\n", "line 1: a quoted field has no closing quote"},
      {"Name,City\n\"Alice\"x,Oslo\n", "line 2: text after the closing quote"},
      {"Name,City\nAlice\n", "line 2: 1 fields, but the header names 2 columns"},
      {"Name,,City\nA,B,C\n", "column 2 of the header has no name"},
      {"Name,NAME\nA,B\n", "\"NAME\" appears twice"},
      {"Name,City\nAlice,O\\C;\\slo\n", "line 2: Invalid procedure call or argument"},
  };
  for (const Case& c : cases) {
    try {
      tool::DataSetFromCsv(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const tool::InputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  const auto set = tool::DataSetFromCsv("Name,City\nAlice,Oslo\nBob,\n");
  ASSERT_EQ(set->CountRows(), 2);
  EXPECT_EQ(set->GetRow(2)->GetColumnValue("Name"), "Bob");
  EXPECT_EQ(set->GetRow(2)->CountColumns(), 2);
  // A row too short for the reader's minimum on its own travels too (written with one more
  // column terminator).
  const auto shortRow = tool::DataSetFromCsv("A\n1\n");
  ASSERT_EQ(shortRow->CountRows(), 1);
  CDataSet back;
  ASSERT_TRUE(back.ParseDataSetStream(shortRow->CreateDataSetStream()));
  ASSERT_EQ(back.CountRows(), 1);
  EXPECT_EQ(back.GetRow(1)->GetColumnValue("A"), "1");
}

// ---- The command line ------------------------------------------------------------------------

TEST(Tool, HelpAndBadInputEndWithDocumentedCodes) {
  const auto help = test::Run(kTool, {"--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* command : {"serve", "send", "send-table", "call", "watch", "Exit codes"})
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
  EXPECT_EQ(test::Run(kTool, {"call", "--help"}).code, 0);

  // Nobody listens on `idle`: each case must fail before it would connect anyway.
  const std::string idle = "127.0.0.1:" + std::to_string(test::PickFreePort());
  struct Case {
    Lines args;
    const char* error;
  };
  const Case cases[] = {
      {{}, "no command"},
      {{"frobnicate"}, "unknown command"},
      {{"send", "127.0.0.1:0", "1001", "x"}, "the port must be a whole number from 1 to 32767"},
      {{"send", "127.0.0.1:32768", "1001", "x"}, "the port"},
      {{"send", "127.0.0.1:http", "1001", "x"}, "the port"},
      {{"send", ":5000", "1001", "x"}, "is not HOST[:PORT]"},
      {{"send", idle, "5", "x"}, "System message ID is reserved from 1 to 1000."},
      {{"send", idle, "0", "x"}, "message ID 0 is refused"},
      {{"send", idle, "100000", "x"}, "five digits"},
      {{"send", idle, "10x", "x"}, "the message ID must be a whole number"},
      {{"send", idle, "1001"}, "too few arguments for send"},
      {{"send-table", idle, "1001", "/nonexistent/t.csv"}, "cannot read /nonexistent/t.csv"},
      {{"send-table", idle, "1001", WriteTempFile("bad.csv", "a,\"b\n")}, "no closing quote"},
      {{"call", idle, "7", "--timeout", "0"}, "--timeout must be a whole number from 1"},
      {{"call", idle, "seven"}, "the call number"},
      {{"call", idle, "7", "a\\,\\b"}, "the values cannot travel"},
      {{"call", idle, "7", "--bogus"}, "unknown option --bogus"},
      {{"watch", idle, "--port", "5"}, "--port does not apply to watch"},
      {{"serve", "--port", "99999"}, "--port must be"},
  };
  for (const Case& c : cases) {
    const auto run = test::Run(kTool, c.args);
    EXPECT_EQ(run.code, tool::exitcode::kBadInput) << c.error << "\n" << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }

  // With --json the error is one JSON object on stderr.
  const auto run = test::Run(kTool, {"send", idle, "5", "x", "--json"});
  EXPECT_EQ(run.code, 2);
  const std::vector<Json> errors = JsonLines(run.err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["event"].text, "error");
  EXPECT_EQ(errors[0]["exit"].number, 2);
}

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

  // Interrupted, watch ends with 0; serve reports its close, then ends with 0 too.
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait(), 0) << watch.Err();
  EXPECT_EQ(watch.Out().find("just the server"), std::string::npos);
  EXPECT_TRUE(WaitForEvent(*serve.process, "close",
                           [&](const Json& j) { return j["client"].text == watcher; }));
  serve.process->Signal(SIGINT);
  EXPECT_EQ(serve.process->Wait(), 0) << serve.process->Err();
  EXPECT_EQ(serve.process->Err(), "");
  for (const Json& event : JsonLines(serve.process->Out())) EXPECT_TRUE(event.Has("event"));
}

TEST(Tool, SendWaitsUntilEverythingHasLeft) {
  HostedServer host;
  std::vector<std::string> received;
  host.server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    received.push_back(m->Message());
  };
  const std::string text(100000, 'x');  // near the largest argument the system passes
  EXPECT_EQ(test::Run(kTool, {"send", host.At(), "1001", text}).code, 0);
  ASSERT_TRUE(test::PumpUntil([&] { return received.size() == 1; }));
  EXPECT_EQ(received[0], text);

  const auto refused = test::Run(kTool, {"send", host.At(), "1001", "a !> b"});
  EXPECT_EQ(refused.code, tool::exitcode::kBadInput);
  EXPECT_NE(refused.err.find("the frame end \"!>\""), std::string::npos) << refused.err;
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

  Process watch(kTool, {"watch", host.At(), "--json"});
  ASSERT_TRUE(WaitForEvent(watch, "connected")) << watch.Err();
  host.server->CloseServerSocket();
  EXPECT_EQ(watch.Wait(), tool::exitcode::kFailure);
  EXPECT_TRUE(WaitForEvent(watch, "closed"));
  EXPECT_NE(watch.Err().find("the server closed the connection"), std::string::npos);

  // Nobody listens any more.
  const auto refused = test::Run(kTool, {"send", host.At(), "1001", "x"});
  EXPECT_EQ(refused.code, tool::exitcode::kFailure);
  EXPECT_NE(refused.err.find("Connection refused (error 10061)"), std::string::npos) << refused.err;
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

#else
TEST(Tool, NotBuilt) {
  GTEST_SKIP() << "the tool is not built (TOLVERN_BUILD_TOOLS=OFF)";
}
#endif
