/*
 * Runs child programs and turns what they print into values a test can compare. JsonLines reads
 * the text of a finished run, while WaitForEvent watches a process that is still running; an
 * object from either can go through Rows. HostedServer puts a server endpoint into the test
 * itself, and a timer on the current loop hands over its messages.
 */
#include "support/tool_runs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "support/ports.h"

namespace tolvern::test {

// Only text ended by a newline is read: "{}\n{}" gives one object.
std::vector<Json> JsonLines(const std::string& text) {
  std::vector<Json> objects;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    std::optional<Json> parsed = Json::Parse(line);
    EXPECT_TRUE(parsed && parsed->type == Json::Type::Object) << "not a JSON object: " << line;
    // A value that parses but is no object fails the test and is still returned.
    if (parsed) objects.push_back(std::move(*parsed));
  }
  return objects;
}

std::optional<Json> WaitForEvent(Process& p, const std::string& event,
                                 const std::function<bool(const Json&)>& also) {
  std::optional<Json> found;
  p.WaitForLine([&](const std::string& line) {
    std::optional<Json> j = Json::Parse(line);
    // `also` runs last, so it sees only parsed lines with the right event.
    if (!j || (*j)["event"].text != event || (also && !also(*j))) return false;
    found = std::move(j);
    return true;
  });
  return found;
}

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

Outcome RunWithInput(const std::string& path, const Lines& args, const std::string& input) {
  Process child(path, args);
  child.Write(input);
  // A child that reads stdin to its end would keep Wait from returning without this.
  child.CloseInput();
  Outcome outcome;
  outcome.code = child.Wait().value_or(-1);
  outcome.out = child.Out();
  outcome.err = child.Err();
  return outcome;
}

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

// The timer keeps `this`, so the object must stay where it is.
HostedServer::HostedServer()
    : raising(EventLoop::Current().Every(std::chrono::milliseconds(1),
                                         [this] { server->RaiseMessages(); })) {
  port = StartOnFreePort([&](int p) { server->Listen("127.0.0.1", p); });
}

}  // namespace tolvern::test
