// The `tolvern` tool: its CSV reader and text escaping, and the tool run as a process as a user
// runs it: serve, send, send-table, call and watch talking to each other, to servers this test or
// an example hosts and to raw peers, --json output parsed, every option, exit codes on bad input,
// time limits and failures.
#include <gtest/gtest.h>

#include <csignal>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/silent_listener.h"
#include "tolvern/tolvern.h"

#ifdef TOLVERN_TOOL
#include "csv.h"
#include "output.h"
#include "tool.h"
#endif

using namespace tolvern;
using namespace std::chrono_literals;
using test::Json;
using test::Process;

#ifdef TOLVERN_TOOL

namespace {

// The build passes the program's path in as a macro, and the same macro decides whether the tests
// of the tool are compiled at all.
const std::string kTool = TOLVERN_TOOL;
using Lines = std::vector<std::string>;

/// Each line of `text` as JSON; fails the test for a line that is not one object.
std::vector<Json> JsonLines(const std::string& text) {
  std::vector<Json> objects;
  std::size_t start = 0;
  // Only text that ends in a newline counts as a line: "{}\n{}" gives one object, and the
  // unfinished rest is neither parsed nor reported.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    std::optional<Json> parsed = Json::Parse(line);
    // EXPECT is used because ASSERT cannot return from a function with a result. A line that
    // parses but is no object is reported and still added, so the caller's count of lines holds.
    EXPECT_TRUE(parsed && parsed->type == Json::Type::Object) << "not a JSON object: " << line;
    if (parsed) objects.push_back(std::move(*parsed));
  }
  return objects;
}

/// The JSON object of a line that has "event":`event` and for which `also` holds.
std::optional<Json> WaitForEvent(Process& p, const std::string& event,
                                 const std::function<bool(const Json&)>& also = nullptr) {
  std::optional<Json> found;
  // The predicate does the parsing and hands the matching object out through found. A line that is
  // no JSON is simply no match, so this also works among plain text. When the wait ends without a
  // match, found stays empty, and callers have to check it before they use it.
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
    // Only the text of a value is taken, so a row {"City": "Oslo"} becomes "City=Oslo" and whole
    // tables can be compared as lists of strings.
    for (const auto& [name, value] : row.members) columns.push_back(name + "=" + value.text);
    rows.push_back(columns);
  }
  return rows;
}

std::string WriteTempFile(const std::string& name, const std::string& content) {
  const std::string path = ::testing::TempDir() + name;
  // Binary mode keeps "\r\n" and "\n" as the test wrote them. The stream is a temporary, so the
  // file is written and closed by the end of this statement, before the path can reach a child
  // process. A second call with the same name replaces the content.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

/// Runs the tool with `input` on its stdin, to its end.
test::Outcome RunWithInput(const Lines& args, const std::string& input) {
  Process child(kTool, args);
  child.Write(input);
  // The end of input has to be signalled, or a command that reads stdin to its end would wait for
  // ever.
  child.CloseInput();
  test::Outcome outcome;
  // Without an exit code the result is -1, which is none of the codes the cases expect, so a
  // process that did not end cannot pass for a success.
  outcome.code = child.Wait().value_or(-1);
  outcome.out = child.Out();
  outcome.err = child.Err();
  return outcome;
}

/// The exit code of a serve or watch that `signal` interrupted: 0. Windows has no signal to send
/// a program, and Wine running headless has no console for Ctrl-C or Ctrl-Break events, so there
/// the test ends the program instead (test::Process::Signal) and it exits with 128 + `signal`:
/// what an interrupt does is tested on POSIX only.
int InterruptedExitCode(int signal) {
#if defined(_WIN32)
  return 128 + signal;
#else
  (void)signal;
  return 0;
#endif
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

/// The frame of a message as the library writes it.
std::string Frame(int32_t id, const std::string& text, bool broadcast = false) {
  // The library itself writes the frame. ID 1001 with "hello" gives "<!010010hello!>", which is
  // ten bytes around the text; the byte counts in the tests below build on that.
  CMessage message;
  message.MessageID(id);
  message.Broadcast(broadcast);
  message.Message(text);
  return message.CreateStream();
}

/// A program listening on a free port (see test::StartListening) and where to reach it.
struct Listening {
  Listening(const std::string& path, const Lines& args, const std::string& ready)
      : process(test::StartListening(path, args, ready, port)) {}
  std::string At() const { return "127.0.0.1:" + std::to_string(port); }

  // port has to be declared before process: members are initialised in this order, and
  // StartListening stores the port while process is being set up. The other way round, the initial
  // 0 would overwrite it.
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
  // The endpoint raises what it has received only when RaiseMessages is called, so a timer does it
  // for the whole test. Declared after server, the timer is destroyed before it and cannot call
  // into a server that has gone.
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
    // Only the fields are compared here; the line number that each record also carries is checked
    // after the loop.
    for (const auto& record : tool::ParseCsv(c.text)) got.push_back(record.fields);
    EXPECT_EQ(got, c.records) << c.text;
  }
  const auto records = tool::ParseCsv("h\n\"1\n2\"\n3\n");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].line, 4);  // lines are counted inside quoted fields too
}

// Each text must raise an InputError whose message holds the expected part; another type of
// exception would escape the catch and fail the test as well.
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
      {"Name,City\nAlice,Oslo\nBob,Os!>lo\n", "line 3: a value or column name holds the frame end"},
  };
  for (const Case& c : cases) {
    try {
      tool::DataSetFromCsv(c.text);
      // Reached only when nothing was thrown, so a text that is wrongly accepted fails by name.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const tool::InputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  const auto set = tool::DataSetFromCsv("Name,City\nAlice,Oslo\nBob,\n");
  ASSERT_EQ(set->CountRows(), 2);
  // Rows are numbered from 1, so row 2 is Bob's. The comma after his name makes an empty second
  // field and not a missing one, which is why the row passes the check of the column count and
  // still has two columns.
  EXPECT_EQ(set->GetRow(2)->GetColumnValue("Name"), "Bob");
  EXPECT_EQ(set->GetRow(2)->CountColumns(), 2);
  // A row too short for the reader's minimum on its own travels too (written with one more
  // column terminator).
  const auto shortRow = tool::DataSetFromCsv("A\n1\n");
  ASSERT_EQ(shortRow->CountRows(), 1);
  CDataSet back;
  // The stream is parsed back instead of being compared as text, so the test holds the result, one
  // row with the value 1, and not the exact padding.
  ASSERT_TRUE(back.ParseDataSetStream(shortRow->CreateDataSetStream()));
  ASSERT_EQ(back.CountRows(), 1);
  EXPECT_EQ(back.GetRow(1)->GetColumnValue("A"), "1");
}

// ---- What text output shows of a received message ----------------------------------------

TEST(ToolText, EscapesWhatCouldStartALineOrReachTheTerminal) {
  // Control characters come out as visible escapes, the escape byte 0x1b as the four characters
  // \x1b, so a message can neither move the cursor nor begin a new line. Bytes from 0x80 up pass
  // unchanged, which keeps UTF-8 readable.
  const std::pair<const char*, const char*> cases[] = {
      {"plain, text", "plain, text"},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"a\tb", "a\\tb"},
      {"C:\\dir", "C:\\\\dir"},  // a backslash doubled, so "\\n" cannot pass for a line break
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 as it is
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(tool::EscapeText(text), shown) << text;

  // The frame has to parse first: malformed here means a readable frame whose content is not what
  // its ID or its ending claims. An empty reason means that nothing is wrong with it.
  auto reason = [](const std::string& frame) {
    CMessage message;
    EXPECT_TRUE(message.ParseStream(frame)) << frame;
    return tool::MalformedReason(message);
  };
  CRPC call;
  // A call number alone, without any parameter, is enough for a valid call record.
  call.SetRPCID(7);
  EXPECT_EQ(reason(Frame(1, call.CreateRPCStream())), "");
  EXPECT_EQ(reason(Frame(1001, "Name\\F;\\Alice\\C;\\\\R;\\")), "");
  EXPECT_EQ(reason(Frame(1001, "hello")), "");
  EXPECT_NE(reason(Frame(1, "hello")).find("no call record"), std::string::npos);
  // What gives this text away is its ending, a row terminator without a data set before it; the
  // plain "hello" above has no such ending and passes.
  EXPECT_NE(reason(Frame(1001, "not a data set at all\\R;\\")).find("ends like a data set"),
            std::string::npos);
  EXPECT_NE(reason("<!000050x!>").find("ID 5 is reserved"), std::string::npos);
  // An ID field without digits reads as 0, and the reason says so instead of calling 0 reserved.
  EXPECT_NE(reason("<!abcde0x!>").find("ID field reads 0"), std::string::npos);
}

// ---- The command line ------------------------------------------------------------------------

TEST(Tool, HelpAndBadInputEndWithDocumentedCodes) {
  const auto help = test::Run(kTool, {"--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* command : {"serve", "send", "send-table", "call", "watch", "Exit codes"})
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
  // The names come from the tool's own list, so an option that is added but left out of the help
  // fails here. The space or line break after the name matters: without it, --exec would count as
  // found because --exec-timeout is listed.
  for (const std::string& option : tool::OptionNames())
    EXPECT_TRUE(Contains(help.out, "--" + option + " ") || Contains(help.out, "--" + option + "\n"))
        << "--help does not list --" << option;
  // Help wins over the arguments the command would otherwise demand, and "-qh" shows that short
  // options may be joined.
  for (const Lines& args : {Lines{"call", "--help"}, Lines{"watch", "-h"}, Lines{"serve", "-qh"}}) {
    const auto run = test::Run(kTool, args);
    EXPECT_EQ(run.code, 0) << args[0];
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // searching the whole output.
    EXPECT_EQ(run.out.rfind("usage: tolvern " + args[0], 0), 0u) << run.out;
  }

  // Nobody listens on `idle`: each case must fail before it would connect anyway.
  const std::string idle = "127.0.0.1:" + std::to_string(test::PickFreePort());
  struct Case {
    Lines args;
    const char* error;
  };
  // The expected part pins down which check answers. As message IDs, 5 is reserved, 0 is refused
  // and 100000 has too many digits, each with a text of its own; ports are tried just outside both
  // ends of the range, at 0 and 32768. The WriteTempFile calls run while the array is built, so
  // the files exist before the first process starts.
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
    // Short options are options: an unknown one is refused, a misspelt long one answered
    // with the nearest, and values that start with "-" go after "--".
    {{"call", idle, "7", "-x"}, "unknown option -x (values that start with \"-\" go after \"--\""},
    {{"call", idle, "7", "-5"}, "tolvern call HOST 7 -- -5"},
    {{"call", idle, "7", "--timout", "3"}, "unknown option --timout (did you mean --timeout?)"},
    {{"send", idle, "1001", "x", "--broad"}, "(did you mean --broadcast?)"},
    {{"wach", idle}, "unknown command \"wach\" (did you mean watch?)"},
    {{"call", idle, "7", "-t"}, "-t needs a value"},
    {{"call", idle, "7", "-t", "1.5"}, "--timeout must be a whole number"},
    {{"watch", idle, "-t", "1"}, "--timeout does not apply to watch"},
    // Inputs the library would refuse, refused before connecting with the valid range.
    {{"send", idle, "999", "x"}, "(valid IDs: 1 for a call, 1001 to 99999 for messages)"},
    {{"call", idle, "7", "a!>b"},
     "the values cannot travel in a call: a value holds the frame end"},
    {{"send", idle, "1001", "a!>b"}, "the text holds the frame end \"!>\""},
    {{"send-table", idle, "1001", WriteTempFile("end.csv", "A,B\nxx,y!>y\n")},
     "end.csv: line 2: a value or column name holds the frame end"},
    // send's sources of text.
    {{"send", idle, "1001", "x", "--file", "/nonexistent/t.txt"}, "either as TEXT or with --file"},
    {{"send", idle, "1001", "--file", "/nonexistent/t.txt"}, "cannot read /nonexistent/t.txt"},
    {{"send", idle, "1001", "text", "--lines"}, "--lines reads stdin or --file"},
    {{"send", idle, "1001"}, "give TEXT, \"-\" or --file PATH"},
    // watch's limits and filter.
    {{"watch", idle, "-C", "0"}, "--count must be a whole number from 1"},
    {{"watch", idle, "-W", "soon"}, "--time-limit must be a number of seconds above 0"},
    {{"watch", idle, "-W", "0"}, "--time-limit must be a number of seconds above 0"},
    {{"watch", idle, "--connect-timeout", "-1"}, "--connect-timeout must be"},
    {{"watch", idle, "--id", "1005-1001"}, "a range goes from the lower ID to the higher"},
    {{"watch", idle, "-i", "1001,x"}, "--id must be a whole number"},
    {{"serve", "--count", "3"}, "--count does not apply to serve"},
    {{"serve", "--reconnect"}, "--reconnect does not apply to serve"},
    // serve's rules.
    {{"serve", "--reply", "7"}, "--reply takes ID=TEXT"},
    {{"serve", "--reply", "x=y"}, "the call number of --reply must be"},
    {{"serve", "--reply", "7=a", "--reply", "7=b"}, "--reply gives call 7 more than one answer"},
    {{"serve", "--reply", "7=a!>b"}, "--reply 7=...: the text holds the frame end"},
    {{"serve", "--reply", "7=a{\\,\\}b"}, "--reply 7=...: the text cannot travel"},
#if defined(_WIN32)
    {{"serve", "--exec", "/nonexistent/answer"}, "--exec is not available on this system"},
#else
    {{"serve", "--exec", "/nonexistent/answer"}, "there is no program /nonexistent/answer"},
    {{"serve", "--exec", " "}, "--exec needs a program"},
#endif
    {{"serve", "--exec-timeout", "0"}, "--exec-timeout must be"},
  };
  for (const Case& c : cases) {
    const auto run = test::Run(kTool, c.args);
    EXPECT_EQ(run.code, tool::exitcode::kBadInput) << c.error << "\n" << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    // The complaint belongs on stderr alone; a script that reads stdout must not take it for a
    // result.
    EXPECT_EQ(run.out, "");
  }

  // With --json the error is one JSON object on stderr.
  const auto run = test::Run(kTool, {"send", idle, "5", "x", "--json"});
  // The number is written out here, so a change of the constant's value would show, and the "exit"
  // member below has to agree with the code the process really ended with.
  EXPECT_EQ(run.code, 2);
  const std::vector<Json> errors = JsonLines(run.err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["event"].text, "error");
  EXPECT_EQ(errors[0]["exit"].number, 2);
}

// ---- serve, send, send-table, call and watch together ------------------------------------------

TEST(Tool, ServeSendCallAndWatchTalkToEachOther) {
  // Listening returns once serve has printed its "listening" line, so the commands that follow
  // find an open port.
  Listening serve(kTool, {"serve", "--port", "{port}", "--json"}, "\"listening\"");
  Process watch(kTool, {"watch", serve.At(), "--json"});
  const std::optional<Json> connected = WaitForEvent(watch, "connected");
  ASSERT_TRUE(connected) << watch.Err();
  // This is watch's own address as the server names it. It picks watch's accept and close out of
  // serve's output, where the short-lived senders leave the same kinds of events.
  const std::string watcher = (*connected)["client"].text;
  EXPECT_EQ((*connected)["server"].text, serve.At());
  // A relay reaches the clients registered at that moment, so the test waits until serve has
  // accepted watch before it sends the broadcast.
  ASSERT_TRUE(WaitForEvent(*serve.process, "accept",
                           [&](const Json& j) { return j["client"].text == watcher; }));

  // A broadcast: serve prints it and relays it to watch. A message to the server alone is not.
  const auto sent =
      test::Run(kTool, {"send", serve.At(), "1001", "hello, all", "--broadcast", "--json"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  const std::vector<Json> sentEvents = JsonLines(sent.out);
  ASSERT_EQ(sentEvents.size(), 1u);
  EXPECT_EQ(sentEvents[0]["event"].text, "sent");
  // The figure counts the text, 10 bytes for "hello, all", and not the frame, which has 20.
  EXPECT_EQ(sentEvents[0]["bytes"].number, 10);
  // Sent without --broadcast, so serve must print it and watch must not; the second half is
  // checked once watch has ended.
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
  // A relayed message carries the server's address, not that of the client that sent it, since
  // watch got it over its connection to serve.
  EXPECT_EQ((*got)["from"].text, serve.At());

  // A CSV file with quoted fields arrives as a data set, printed row by row.
  const std::string csv = WriteTempFile(
      "cities.csv", "City,Note\r\nOslo,\"cold, \"\"bright\"\"\"\r\nBergen,\"rain\nand more\"\r\n");
  ASSERT_EQ(test::Run(kTool, {"send-table", serve.At(), "1003", csv}).code, 0);
  got = WaitForEvent(*serve.process, "message", [](const Json& j) { return j.Has("dataset"); });
  ASSERT_TRUE(got) << serve.process->Out();
  // The doubled quotes have become single ones, and the "\n" inside the quoted field has survived
  // while each "\r\n" ended a record.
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
  // Parameters travel as text, so 12 is compared as a string.
  EXPECT_EQ((*got)["params"][1].text, "12");
  EXPECT_EQ((*got)["reply"].text, "a,12");
  EXPECT_EQ(test::Run(kTool, {"call", serve.At(), "8"}).out, "\n");  // no values: empty text
  // Options may follow the values; "--" ends them.
  EXPECT_EQ(test::Run(kTool, {"call", serve.At(), "7", "a", "-t", "1"}).out, "a\n");
  EXPECT_EQ(test::Run(kTool, {"call", serve.At(), "7", "a", "--", "-t", "1"}).out, "a,-t,1\n");

  // Interrupted, watch ends with 0; serve reports its close, then ends with 0 too.
  watch.Signal(SIGTERM);
  EXPECT_EQ(watch.Wait(), InterruptedExitCode(SIGTERM)) << watch.Err();
  // Checked only after watch has ended, when its output is complete; an earlier look could miss a
  // line still on its way.
  EXPECT_EQ(watch.Out().find("just the server"), std::string::npos);
  EXPECT_TRUE(WaitForEvent(*serve.process, "close",
                           [&](const Json& j) { return j["client"].text == watcher; }));
  serve.process->Signal(SIGINT);
  EXPECT_EQ(serve.process->Wait(), InterruptedExitCode(SIGINT)) << serve.process->Err();
  EXPECT_EQ(serve.process->Err(), "");
  // JsonLines also fails the test for a line that is no JSON object, so this goes over everything
  // serve printed from start to end.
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
  // Each report is a snapshot taken every 0.2 s, so early ones may still count a sender or lack
  // watch. The predicate waits for the one in which both messages are in and watch is the only
  // connection left.
  const std::optional<Json> stats = WaitForEvent(*serve.process, "stats", [](const Json& j) {
    return j["messages_in"].number == 2 && j["connections"].items.size() == 1;
  });
  ASSERT_TRUE(stats) << serve.process->Out();
  // Each frame has 13 bytes, ten around the three letters of "one" or "two". Both senders have
  // gone by now, so the totals also keep what closed connections brought in.
  EXPECT_EQ((*stats)["bytes_in"].number, 2 * 13);
  for (const char* figure : {"messages_out", "bytes_out", "frames_dropped", "frames_oversized",
                             "closed_at_queue_bound", "closed_at_buffer_bound", "pauses",
                             "pending_bytes", "held_bytes", "queued_bytes", "paused_connections"})
    EXPECT_TRUE((*stats).Has(figure)) << figure;
  const Json& one = (*stats)["connections"][0];
  EXPECT_TRUE(one["connected"].boolean);
  // The one connection left is watch's, and watch sends no messages; the 2 in the total above
  // therefore does not show up here.
  EXPECT_EQ(one["messages_in"].number, 0);
  EXPECT_FALSE(one["paused"].boolean);
  serve.process->Signal(SIGINT);
  EXPECT_EQ(serve.process->Wait(), InterruptedExitCode(SIGINT)) << serve.process->Err();
#if !defined(_WIN32)  // the figures on exit follow an interrupt, which only POSIX can send here
  const std::vector<Json> events = JsonLines(serve.process->Out());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["event"].text, "stats") << "the figures on exit";

  // Text: without a period the figures come every 5 s, and on exit.
  Listening text(kTool, {"serve", "--port", "{port}", "--stats"}, "listening on");
  // "hello" makes a frame of 15 bytes, which is the "in 1 (15 B)" expected below. Waiting for the
  // close line first makes sure that the figures on exit show 0 connections.
  ASSERT_EQ(test::Run(kTool, {"send", text.At(), "1001", "hello"}).code, 0);
  ASSERT_TRUE(text.process->WaitForLine("close ")) << text.process->Out();  // the sender left
  text.process->Signal(SIGTERM);
  EXPECT_EQ(text.process->Wait(), 0) << text.process->Err();
  EXPECT_TRUE(Contains(text.process->Out(),
                       "stats: 0 connections (0 paused), in 1 (15 B), out 0 "
                       "(0 B)"))
      << text.process->Out();
#endif
  // The value is joined on with "=" here, and a period of 0 is refused before serve starts to
  // listen.
  const auto bad = test::Run(kTool, {"serve", "--stats=0"});
  EXPECT_EQ(bad.code, tool::exitcode::kBadInput);
  EXPECT_TRUE(Contains(bad.err, "--stats")) << bad.err;
}

// The message is large, so it may not leave in one go. If send ended before its queue was empty,
// the frame would arrive without its end, no message would be raised and the wait below would run
// out.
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
  // The whole text is compared and not just its length, so a lost or repeated part shows as well.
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
    // A data set is reduced to its number of rows, so that tables and texts can stand in one list
    // of strings.
    received.push_back(m->DataSet() ? "table of " + std::to_string(m->DataSet()->CountRows())
                                    : m->Message());
    broadcast.push_back(m->Broadcast());
  };
  // Waits for at least `count` messages, then returns everything that came and empties the list.
  // One message too many thus fails the comparison, and the next step starts from nothing. The
  // broadcast flags are not emptied, so they are compared only after the first batch.
  auto take = [&](std::size_t count) {
    EXPECT_TRUE(test::PumpUntil([&] { return received.size() >= count; })) << received.size();
    Lines got(received.begin(), received.end());
    received.clear();
    return got;
  };

  // "-": one message per line, empty lines skipped, "\r\n" as "\n"; a line that cannot travel
  // is named and skipped, the others still go, and the exit code says some were refused.
  auto lines = RunWithInput({"send", host.At(), "1001", "-", "-b", "--json"},
                            "one\n\ntwo\r\nbad !> line\nthree");
  EXPECT_EQ(lines.code, tool::exitcode::kBadInput) << lines.err;
  // Empty lines are skipped but still counted: the bad line is the fourth of the input although it
  // would have been only the third message.
  EXPECT_TRUE(Contains(lines.err, "line 4 holds the frame end")) << lines.err;
  EXPECT_TRUE(Contains(lines.err, "1 line could not be sent: 4")) << lines.err;
  const std::vector<Json> sent = JsonLines(lines.out);
  ASSERT_EQ(sent.size(), 1u) << lines.out;
  EXPECT_EQ(sent[0]["messages"].number, 3);
  // "one", "two" and "three" have 3 + 3 + 5 = 11 bytes; the carriage return after "two" is not
  // sent. The last line goes out although no line break follows it.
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
  ASSERT_EQ(RunWithInput({"send", host.At(), "1002", "--file", "-"}, "from\nstdin").code, 0);
  // Without --lines a file is one message, its final line break included, while the same kind of
  // file below gives one message per line.
  EXPECT_EQ(take(3), (Lines{big, "a\nb\n", "from\nstdin"}));

  // --lines with a file, or alone for stdin.
  ASSERT_EQ(test::Run(kTool, {"send", host.At(), "1003", "--lines", "-f",
                              WriteTempFile("lines.txt", "l1\nl2\n")})
                .code,
            0);
  ASSERT_EQ(RunWithInput({"send", host.At(), "1003", "-l"}, "s1\ns2\n").code, 0);
  EXPECT_EQ(take(4), (Lines{"l1", "l2", "s1", "s2"}));

  // send-table "-": the CSV from stdin. -v shows the frame that left.
  const auto table =
      RunWithInput({"send-table", host.At(), "1004", "-", "-v"}, "City,Land\nOslo,Norway\n");
  ASSERT_EQ(table.code, 0) << table.err;
  // Each backslash of the frame is doubled in the text output and once more in this C++ literal,
  // so four here stand for one in the frame. The head is ID 01004 followed by the flag 0.
  EXPECT_TRUE(Contains(table.out, "frame <!010040City\\\\F;\\\\Oslo")) << table.out;
  EXPECT_EQ(take(1), (Lines{"table of 1"}));
  const auto badTable = RunWithInput({"send-table", host.At(), "1004", "-"}, "City\n\"open\n");
  EXPECT_EQ(badTable.code, tool::exitcode::kBadInput);
  // The input is named "stdin" where a file's path would stand, and the line is the one on which
  // the quote opens.
  EXPECT_TRUE(Contains(badTable.err, "stdin: line 2: a quoted field has no closing quote"))
      << badTable.err;
}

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
  // Only messages that pass the filter count: with --count 1 and --id 1005 the message 1001 does
  // not use up the count. Filters add up, so the last case lets 1001, 1005, 1006 and 1010 through,
  // skips 1002 and 1007, and ends at its third match. In the first case a third message is sent
  // but must not be printed.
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
    // A message to all goes to the clients that are there at that moment, so the server sends only
    // after watch has reported its connection.
    ASSERT_TRUE(WaitForEvent(watch, "connected")) << watch.Err();
    for (const int32_t id : c.sent) host.server->SendMessage(id, "m" + std::to_string(id));
    // Reaching the count ends with 0. The time limit ends with 3, with or without a count, and
    // even when messages have arrived.
    EXPECT_EQ(watch.Wait(), c.exit) << c.options[0] << "\n" << watch.Err();
    std::vector<double> printed;
    for (const Json& event : JsonLines(watch.Out()))
      if (event["event"].text == "message") printed.push_back(event["id"].number);
    EXPECT_EQ(printed, c.printed) << c.options[0];
    EXPECT_TRUE(Contains(watch.Err(), c.error)) << watch.Err();
    if (c.exit == 3) {
      // The error is a single JSON object on stderr, and its "exit" member repeats the code of the
      // process.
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
  // The order matters. For the text watch, which has no filter, this first message already fills
  // its count of 1; the JSON watch has to skip it and ends at the next one.
  host.server->SendMessage(1002, "not wanted");
  host.server->SendMessage(1001, "hi");
  EXPECT_EQ(json.Wait(), 0) << json.Err();
  EXPECT_EQ(text.Wait(), 0) << text.Err();

  const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}([+-]\d\d:\d\d|Z)?)");
  const std::vector<Json> events = JsonLines(json.Out());
  // The three are the connection, the skipped message, which is listed because of -v, and the
  // message that filled the count.
  ASSERT_EQ(events.size(), 3u) << json.Out();
  EXPECT_EQ(events[1]["event"].text, "skipped");
  EXPECT_EQ(events[1]["id"].number, 1002);
  EXPECT_EQ(events[2]["event"].text, "message");
  EXPECT_EQ(events[2]["frame"].text, "<!010011hi!>");  // a host's send to all is a broadcast
  for (const Json& event : events) EXPECT_TRUE(std::regex_match(event["time"].text, time));

  const Lines lines = text.Lines();
  ASSERT_EQ(lines.size(), 2u) << text.Out();  // the skipped message is not shown without -v
  for (const std::string& line : lines) {
    // The time holds no space, so everything before the first space of a line must be the time and
    // nothing else.
    const std::size_t space = line.find(' ');
    EXPECT_TRUE(std::regex_match(line.substr(0, space), time)) << line;
  }
  EXPECT_TRUE(Contains(lines[1], " message 1002 from " + host.At() + " (broadcast): not wanted"))
      << lines[1];
}

TEST(Tool, WatchWaitsForTheServerAndReconnectsWithBackoff) {
  // The port is picked but nobody listens on it yet, so the first attempts are refused and watch
  // has to wait.
  const int port = test::PickFreePort();
  const std::string at = "127.0.0.1:" + std::to_string(port);
  Process watch(kTool, {"watch", at, "--reconnect", "--json", "-C", "2"});
  std::vector<double> delays;
  for (int i = 0; i < 3; ++i) {
    const std::optional<Json> waiting = WaitForEvent(watch, "reconnecting");
    ASSERT_TRUE(waiting) << watch.Err();
    // Each wait says why it is needed, and the later part of the test sees another reason once a
    // connection has been made and lost.
    EXPECT_TRUE(Contains((*waiting)["why"].text, "Connection refused")) << (*waiting)["why"].text;
    delays.push_back((*waiting)["delayMs"].number);
  }
  // The delay in milliseconds doubles after each failed attempt.
  EXPECT_EQ(delays, (std::vector<double>{100, 200, 400}));

  // serve -q comes up on the port: watch connects; of serve's lines only the message shows.
  auto serve = std::make_unique<Process>(kTool, Lines{"serve", "-p", std::to_string(port), "-q"});
  ASSERT_TRUE(WaitForEvent(watch, "connected")) << watch.Err() << serve->Err();
  // It needs -b: without it serve would keep the message to itself and watch would not see the
  // first of its two.
  ASSERT_EQ(test::Run(kTool, {"send", at, "1001", "first", "-b"}).code, 0);
  ASSERT_TRUE(WaitForEvent(watch, "message")) << watch.Out();
  ASSERT_TRUE(serve->WaitForLine("message 1001"));
  serve->Signal(SIGTERM);
  EXPECT_EQ(serve->Wait(), InterruptedExitCode(SIGTERM));
  // With -q the listening, accept and close lines are left out, so one line is all that serve has
  // printed in its whole run.
  EXPECT_EQ(serve->Lines().size(), 1u) << serve->Out();

  // The server goes: watch says so, waits from 0.1 s again, and connects to the next one.
  ASSERT_TRUE(WaitForEvent(watch, "closed"));
  const std::optional<Json> again = WaitForEvent(watch, "reconnecting");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["why"].text, "the server closed the connection");
  // The connection in between has reset the delay; without that, it would have gone on growing
  // beyond 400.
  EXPECT_EQ((*again)["delayMs"].number, 100);
  // The old process has already ended, so the port is free and the new one can take it over.
  serve = std::make_unique<Process>(kTool, Lines{"serve", "-p", std::to_string(port), "-q"});
  ASSERT_TRUE(WaitForEvent(watch, "connected")) << watch.Err();
  ASSERT_EQ(test::Run(kTool, {"send", at, "1001", "second", "-b"}).code, 0);
  EXPECT_EQ(watch.Wait(), 0) << watch.Err();  // -C 2 counts across connections
  EXPECT_TRUE(
      WaitForEvent(watch, "message", [](const Json& j) { return j["text"].text == "second"; }));
}

// ---- Connecting: time limit, names that do not resolve -----------------------------------------

TEST(Tool, EveryConnectingCommandGivesUpAtItsConnectTimeLimit) {
  // The listener leaves connection attempts unanswered. A port where nobody listens would refuse
  // at once and not test the limit.
  const test::SilentListener silent;
  const std::string at = "127.0.0.1:" + std::to_string(silent.Port());
  const std::string csv = WriteTempFile("limit.csv", "City,Land\nOslo,Norway\n");
  struct Case {
    Lines args;
    int exit;
    const char* error;
  };
  // Kept in a variable of its own because the cases store only pointers to its characters.
  const std::string within = "no connection to " + at + " within 0.3 s";
  // With --reconnect the 0.3 s limit ends one attempt and not the command, so that case runs on
  // until -W stops it after 1 s and ends with 3 instead of 1.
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

  // Names under .invalid are reserved so as not to resolve, which makes this failure the same on
  // every network.
  const auto unresolved = test::Run(kTool, {"send", "nosuch.invalid:5000", "1001", "x"});
  EXPECT_EQ(unresolved.code, tool::exitcode::kFailure);
  // Only the beginning of the message is compared, so whatever follows the first digit of the
  // error stays open.
  EXPECT_EQ(unresolved.err.rfind("tolvern: cannot resolve nosuch.invalid: error 5", 0), 0u)
      << unresolved.err;
  const auto listen = test::Run(kTool, {"serve", "--address", "nosuch.invalid"});
  EXPECT_EQ(listen.code, tool::exitcode::kFailure);
  EXPECT_EQ(listen.err.rfind("tolvern: cannot resolve nosuch.invalid", 0), 0u) << listen.err;
}

// ---- serve: answering by rules, what it reports ------------------------------------------------

TEST(Tool, ServeAnswersCallsByTheUsersRulesWithoutAShell) {
#if defined(_WIN32)
  GTEST_SKIP() << "serve --exec runs POSIX programs; the tool refuses it on Windows";
#else
  // The script and the marker file both live here; the marker must not exist at the end, so one
  // left by an earlier run is removed first.
  const std::string dir = ::testing::TempDir();
  const std::string marker = dir + "tolvern_exec_marker";
  ::unlink(marker.c_str());
  // The first argument has to be "fixed", the word that --exec gives after the path, and is then
  // dropped; what remains are the values of the call. The first of them picks a failure, a long
  // run, a large output or the environment. Otherwise each value is printed with "|" after it,
  // which shows where one ends and the next begins.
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
  // Calls 9 and 10 have answers of their own, 10 an empty one, and the others go to the script.
  // The script's limit of 0.5 s lies well below the 3 s the callers wait, so serve gives up on a
  // slow script first.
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
  // If a shell ever saw the values, it would run this and create the marker file.
  const std::string touch = "$(touch " + marker + ")";
  // Only call 9 has the value "x" and still gets "nine", so a --reply rule goes before --exec. The
  // sender's port is not known beforehand, so the env case compares the reply only up to the
  // colon.
  const Case cases[] = {
      {{"x"}, 9, 0, "nine\n"},
      {{}, 10, 0, "\n"},
      {{"a b", touch, ";", "*", "-- x"}, 7, 0, ""},  // the values as they are, not for a shell
      {{"env"}, 8, 0, "8 127.0.0.1:"},
      {{"fail"}, 7, 3, "exited with code 4"},
      {{"slow"}, 7, 3, "ran longer than --exec-timeout and was stopped"},
      {{"big"}, 7, 3, "printed more than 1048576 bytes and was stopped"},
  };
  // All the calls are started before the first is waited for, so serve has to answer them side by
  // side while the slow script is still running.
  std::vector<std::unique_ptr<Process> > calls;
  for (const Case& c : cases) {
    Lines args{"call", serve.At(), std::to_string(c.rpc), "-t", "3", "--"};
    args.insert(args.end(), c.values.begin(), c.values.end());
    calls.push_back(std::make_unique<Process>(kTool, args));
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Case& c = cases[i];
    // A caller whose call gets no answer runs into its own limit of 3 s and ends with 3. The
    // reason is found only in serve's "call" event, which the last branch below looks for.
    EXPECT_EQ(calls[i]->Wait(), c.exit) << i << ": " << calls[i]->Err();
    // Only one case has more than two values, the one with shell characters. Its output is
    // compared whole: "a b" and "-- x" are still one argument each, and "*" has not turned into
    // file names.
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
  // The call has to fail, since its success would mean that the marker exists.
  EXPECT_NE(::stat(marker.c_str(), &info), 0) << "a value ran as a shell command";
  EXPECT_TRUE(WaitForEvent(*serve.process, "call-arrived",
                           [](const Json& j) { return j["how"].text == "--exec"; }));
#endif
}

// The order of events is forced and not left to timing: the call arrives, the caller closes, serve
// reports the close, and only then is the command allowed to finish.
TEST(Tool, ServeSaysWhenACallerHasGoneBeforeItsReply) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs serve --exec and a named pipe (mkfifo): POSIX only";
#else
  // The command answering the call blocks on a pipe until the test has seen the caller go.
  const std::string fifo = ::testing::TempDir() + "tolvern_release";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening the pipe for reading blocks until a writer opens it too, so head cannot finish before
  // the test lets it.
  Listening serve(kTool, {"serve", "--port", "{port}", "--json", "--exec", "head -c 1 " + fifo},
                  "\"listening\"");

  // A peer that sends a call and then half-closes: the server cannot answer it any more.
  CRPC request;
  request.SetRPCID(7);
  test::RawSocket peer = test::RawSocket::Connect(serve.port);
  peer.SendAll(Frame(1, request.CreateRPCStream()));
  peer.ShutdownWrite();
  // Once serve has reported the close, the answer is bound to come too late.
  ASSERT_TRUE(WaitForEvent(*serve.process, "close")) << serve.process->Out();

  int writer = -1;
  // Opening a pipe for writing without blocking fails while nobody reads it, so the attempt is
  // repeated until head has the pipe open.
  ASSERT_TRUE(test::PumpUntil([&] {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // once head reads it
    return writer >= 0;
  }));
  // One byte is all that "head -c 1" waits for; it ends, and serve then has a result it can no
  // longer deliver.
  ASSERT_EQ(::write(writer, "x", 1), 1);
  ::close(writer);
  const std::optional<Json> call = WaitForEvent(*serve.process, "call");
  ASSERT_TRUE(call) << serve.process->Out();
  // The event carries either a reply or an error, so the result of the command must not appear as
  // if it had been delivered.
  EXPECT_FALSE(call->Has("reply"));
  EXPECT_EQ((*call)["error"].text, "the caller's connection has closed");
  ::unlink(fifo.c_str());
#endif
}

// The peer writes raw frames, because some of them carry IDs that the tool's own send would
// refuse.
TEST(Tool, ServeAndWatchReportMessagesThatAreNotWhatTheyClaim) {
  Listening serve(kTool, {"serve", "--port", "{port}", "--json", "-v"}, "\"listening\"");
  struct Case {
    std::string frame;
    std::string shown;  // the frame -v prints: as the record writes it
    const char* event;
    const char* reason;
    bool relayed;
  };
  // The text of a malformed message is kept and shown, and such a message is not relayed even when
  // its broadcast flag is set. In the fourth case the letters of the ID field read as 0, so the
  // record writes five zeros followed by the flag 1.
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
    // Several cases share the event "malformed", so the frame is compared as well to find the
    // right one.
    const std::optional<Json> got = WaitForEvent(
        *serve.process, c.event, [&](const Json& j) { return j["frame"].text == c.shown; });
    ASSERT_TRUE(got) << c.frame << "\n" << serve.process->Out();
    // The valid message has no reason. Its expected part is empty, and an empty part is found in
    // any text.
    EXPECT_TRUE(Contains((*got)["reason"].text, c.reason)) << (*got)["reason"].text;
    EXPECT_EQ((*got)["relayed"].boolean, c.relayed) << c.frame;
    EXPECT_FALSE(got->Has("dataset")) << c.frame;
  }

  // At a client: an ID-1 message that is no call reply is raised, and shown as malformed.
  HostedServer host;
  Process watch(kTool, {"watch", host.At(), "-C", "1"});
  ASSERT_TRUE(watch.WaitForLine("connected to")) << watch.Err();
  // A host can send ID 1 directly. The message counts towards -C 1 although it is malformed, so
  // watch ends with 0.
  host.server->SendMessage(1, "not a reply");
  EXPECT_EQ(watch.Wait(), 0) << watch.Err();
  EXPECT_TRUE(Contains(watch.Out(), "malformed message 1 from " + host.At() +
                                        " (broadcast), its ID is 1 (a call) but its text is no "
                                        "call record: not a reply"))
      << watch.Out();
}

// The message holds a line break followed by what looks like a record of serve's own, with another
// sender. If the break were printed as it is, a reader could not tell the forged line from a real
// one.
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
  // The forged words may stand inside a line but must not begin one. serve has ended by now, so
  // these are all of its lines.
  for (const std::string& l : serve.process->Lines())
    EXPECT_NE(l.rfind("message 1001 from 10.0.0.9", 0), 0u) << l;
}

// The line is drawn between progress, which -q removes, and results: a reply to call and a message
// to watch are still printed.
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
  // The second case adds --json, so the "sent" event counts as progress too and must go.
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
  // A quiet watch prints nothing when it has connected, so the test learns of the connection from
  // the server's side instead.
  bool accepted = false;
  host.server->SocketAccept = [&](const std::string&, int16_t, const std::string&) {
    accepted = true;
  };
  Process watch(kTool, {"watch", host.At(), "-q", "-C", "1"});
  ASSERT_TRUE(test::PumpUntil([&] { return accepted; }));  // watch prints no "connected"
  host.server->SendMessage(1001, "only this");
  EXPECT_EQ(watch.Wait(), 0) << watch.Err();
  // The output is compared whole, so an additional line of any kind would fail here.
  EXPECT_EQ(watch.Out(), "message 1001 from " + host.At() + " (broadcast): only this\n");
}

// The expected number is worked out from the limit of the test's own process, which serve inherits
// as its child and can raise its soft limit up to.
TEST(Tool, ServeRaisesItsDescriptorLimitAndSaysHowManyConnectionsFit) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no descriptor limit for sockets";
#else
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  Listening serve(kTool, {"serve", "--port", "{port}", "--json", "--timestamps"}, "\"listening\"");
  // Listening has already waited for this line, and it is the first that serve prints, so at(0) is
  // there.
  const std::optional<Json> listening = Json::Parse(serve.process->Lines().at(0));
  ASSERT_TRUE(listening) << serve.process->Out();
  // The time cannot be known beforehand, so only its length is compared with that of a sample that
  // has milliseconds and an offset.
  EXPECT_EQ((*listening)["time"].text.size(), std::string("2025-01-31T14:05:09.123+01:00").size())
      << (*listening)["time"].text;
  if (limit.rlim_max == RLIM_INFINITY) GTEST_SKIP() << "no hard limit to raise to";
  // The expected figure is the hard limit less 16: with a limit of 4096 it is 4080.
  EXPECT_EQ((*listening)["connections"].number, static_cast<double>(limit.rlim_max) - 16);
#endif
}

// ---- Failures: time-out, closed connection, nobody there ---------------------------------------

TEST(Tool, UnansweredCallEndsWithTheLibrarysTimeoutError) {
  HostedServer host;
  int calls = 0;
  // The handler takes the call and does not reply, so the caller's own limit of 1 s has to end the
  // wait.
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
  // In JSON the number and the source of the library's error are members of their own, so a
  // program need not take the text apart.
  EXPECT_EQ(errors[0]["number"].number, -2147171502.0);
  EXPECT_EQ(errors[0]["source"].text, "Tolvern.DLL");
  // Both calls did reach the server, so the two time-outs come from the missing reply and not from
  // a connection that failed.
  EXPECT_EQ(calls, 2);
}

TEST(Tool, CallAndWatchEndWhenTheServerDropsTheConnection) {
  HostedServer host;
  host.server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
    // The server hangs up on the caller instead of answering; the sender's ID in the call is what
    // finds its connection.
    host.server->GetAllClients().Item(call->RPCSender())->CloseSocket();
  };
  // Far within its time limit: the call ends when its connection does.
  Process call(kTool, {"call", host.At(), "7", "--timeout", "60"});
  // The wait of 10 s is far shorter than the call's 60 s, so a call that sat out its limit would
  // fail here.
  EXPECT_EQ(call.Wait(10s), tool::exitcode::kFailure);
  EXPECT_NE(call.Err().find("the connection closed before the reply"), std::string::npos)
      << call.Err();

  Process watch(kTool, {"watch", host.At(), "--json"});
  ASSERT_TRUE(WaitForEvent(watch, "connected")) << watch.Err();
  // This ends both the listener and watch's connection, so the send further down finds nobody at
  // the address.
  host.server->CloseServerSocket();
  EXPECT_EQ(watch.Wait(), tool::exitcode::kFailure);
  // The close is reported twice: as an event on stdout for whoever reads the stream, and as the
  // error on stderr that explains the exit code.
  EXPECT_TRUE(WaitForEvent(watch, "closed"));
  EXPECT_NE(watch.Err().find("the server closed the connection"), std::string::npos);

  // Nobody listens any more.
  const auto refused = test::Run(kTool, {"send", host.At(), "1001", "x"});
  EXPECT_EQ(refused.code, tool::exitcode::kFailure);
  // The number is Winsock's code for a refused connection, and the test expects it on POSIX as
  // well.
  EXPECT_NE(refused.err.find("Connection refused (error 10061)"), std::string::npos) << refused.err;
}

// ---- The tool and the servers the examples host ------------------------------------------------

#ifdef TOLVERN_RPC_SERVICE
TEST(Tool, CallsTheExampleRpcServiceAndPrintsItsTable) {
  // Takes the example's own arguments, with "{port}" where the port belongs.
  const Listening service(TOLVERN_RPC_SERVICE, {"serve", "{port}"}, "listening on");
  const std::string at = service.At();

  const auto json = test::Run(kTool, {"call", at, "100", "Norway", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  const std::vector<Json> replies = JsonLines(json.out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["text"].text, "2 cities in Norway");
  // Text and table come in the same reply, so one call yields both the summary line and the rows.
  EXPECT_EQ(Rows(replies[0]["dataset"]),
            (std::vector<Lines>{{"City=Oslo", "Population=709000"},
                                {"City=Bergen", "Population=291000"}}));

  const auto text = test::Run(kTool, {"call", at, "101"});
  ASSERT_EQ(text.code, 0) << text.err;
  // The first column is padded to its widest cell, 7 characters for "Country", and the rule below
  // it has 8 dashes to cover the space before the bar as well. The last column is not padded, so
  // no line ends in spaces.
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
// Shows that the tool and a program written with the library understand each other: the chat
// server relays the tool's broadcast as it would a message from a chat client.
TEST(Tool, SendsIntoTheExampleChat) {
  const Listening chat(TOLVERN_CHAT, {"server", "{port}"}, "listening on");
  Process reader(TOLVERN_CHAT, {"client", std::to_string(chat.port), "reader"});
  // The reader has to be in the chat before the message is sent, as a relay reaches only those
  // connected.
  ASSERT_TRUE(reader.WaitForLine("connected as")) << reader.Err();

  ASSERT_EQ(test::Run(kTool, {"send", chat.At(), "1001", "tool: hello chat", "--broadcast"}).code,
            0);
  EXPECT_TRUE(reader.WaitForLine("tool: hello chat")) << reader.Out();
  // The end of its input is what makes the chat client leave, with 0 as its exit code.
  reader.CloseInput();
  EXPECT_EQ(reader.Wait(), 0);
}
#endif

#else
// Keeps one test in the program when the tool is left out of the build, so the run reports a skip
// with its reason instead of showing no tests.
TEST(Tool, NotBuilt) {
  GTEST_SKIP() << "the tool is not built (TOLVERN_BUILD_TOOLS=OFF)";
}
#endif
