// What the tests of the `tolvern` tool share: its --json lines read back, programs listening on
// a free port, a server endpoint hosted by the test, and small helpers for their output. Header
// only: it checks with GoogleTest, which the testing library itself does not link.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/json.h"
#include "support/ports.h"
#include "support/process.h"
#include "tolvern/tolvern.h"

namespace tolvern::test {

using Lines = std::vector<std::string>;

#ifdef TOLVERN_TOOL
/// The tool under test (its tests are built with its path).
inline const std::string kTool = TOLVERN_TOOL;
#endif

/// Each line of `text` as JSON; fails the test for a line that is not one object.
inline std::vector<Json> JsonLines(const std::string& text) {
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
inline std::optional<Json> WaitForEvent(Process& p, const std::string& event,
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
inline std::vector<Lines> Rows(const Json& dataset) {
  std::vector<Lines> rows;
  for (const Json& row : dataset.items) {
    Lines columns;
    for (const auto& [name, value] : row.members) columns.push_back(name + "=" + value.text);
    rows.push_back(columns);
  }
  return rows;
}

/// Writes `content` to the file `name` in the tests' temporary folder; returns its path.
inline std::string WriteTempFile(const std::string& name, const std::string& content) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

/// Runs `path` with `args` and `input` on its stdin, to its end.
inline Outcome RunWithInput(const std::string& path, const Lines& args, const std::string& input) {
  Process child(path, args);
  child.Write(input);
  child.CloseInput();
  Outcome outcome;
  outcome.code = child.Wait().value_or(-1);
  outcome.out = child.Out();
  outcome.err = child.Err();
  return outcome;
}

/// The exit code of a serve or watch that `signal` interrupted: 0. Windows has no signal to send
/// a program, and Wine running headless has no console for Ctrl-C or Ctrl-Break events, so there
/// the test ends the program instead (Process::Signal) and it exits with 128 + `signal`: what an
/// interrupt does is tested on POSIX only.
inline int InterruptedExitCode(int signal) {
#if defined(_WIN32)
  return 128 + signal;
#else
  (void)signal;
  return 0;
#endif
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

/// A program listening on a free port (see StartListening) and where to reach it.
struct Listening {
  Listening(const std::string& path, const Lines& args, const std::string& ready)
      : process(StartListening(path, args, ready, port)) {}
  std::string At() const { return "127.0.0.1:" + std::to_string(port); }

  int port = 0;
  std::unique_ptr<Process> process;
};

/// A server endpoint hosted by the test on a free port; the waits of Process run its loop.
struct HostedServer {
  HostedServer() {
    port = StartOnFreePort([&](int p) { server->Listen("127.0.0.1", p); });
  }
  std::string At() const { return "127.0.0.1:" + std::to_string(port); }

  std::shared_ptr<CServerSocket> server = CServerSocket::Create();
  int port = 0;
  Timer raising =
      EventLoop::Current().Every(std::chrono::milliseconds(1), [this] { server->RaiseMessages(); });
};

}  // namespace tolvern::test
