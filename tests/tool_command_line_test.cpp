// The command line of the `tolvern` tool: the help it gives, and the bad input it refuses with
// exit code 2 before it would connect.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "options.h"
#include "support/ports.h"
#include "support/tool_runs.h"
#include "tool.h"

using namespace tolvern;
using namespace tolvern::test;
using namespace std::chrono_literals;

TEST(Tool, HelpAndBadInputEndWithDocumentedCodes) {
  const auto help = test::Run(kTool, {"--help"});
  EXPECT_EQ(help.code, 0);
  for (const char* command : {"serve", "send", "send-table", "call", "watch", "Exit codes"})
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
  for (const std::string& option : tool::OptionNames())
    EXPECT_TRUE(Contains(help.out, "--" + option + " ") || Contains(help.out, "--" + option + "\n"))
        << "--help does not list --" << option;
  for (const Lines& args : {Lines{"call", "--help"}, Lines{"watch", "-h"}, Lines{"serve", "-qh"}}) {
    const auto run = test::Run(kTool, args);
    EXPECT_EQ(run.code, 0) << args[0];
    EXPECT_EQ(run.out.rfind("usage: tolvern " + args[0], 0), 0u) << run.out;
  }
  // Each command's help lists every option that applies to it, from the option table.
  for (const std::string& command : tool::CommandNames()) {
    const std::string usage = tool::UsageText(command);
    for (const tool::Option& option : tool::Options())
      EXPECT_EQ(Contains(usage, "--" + std::string(option.name) + " ") ||
                    Contains(usage, "--" + std::string(option.name) + "\n"),
                tool::AppliesTo(option, command))
          << command << " --" << option.name;
  }
  const auto version = test::Run(kTool, {"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(tolvern \d+\.\d+\.\d+\n)")))
      << version.out;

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
    {{"call", idle, "7", "--timeout", "0"}, "--timeout must be a number of seconds above 0"},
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
