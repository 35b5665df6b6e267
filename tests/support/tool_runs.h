// What the tests of the `tolvern` tool share: its --json lines read back, programs listening on
// a free port, a server endpoint hosted by the test, and small helpers for their output.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/process.h"
#include "tolvern/tolvern.h"

namespace tolvern::test {

using Lines = std::vector<std::string>;

#ifdef TOLVERN_TOOL
/// The tool under test (its tests are built with its path).
inline const std::string kTool = TOLVERN_TOOL;
#endif

/// Each line of `text` as JSON; fails the test for a line that is not one object.
std::vector<Json> JsonLines(const std::string& text);

/// The JSON object of a line that has "event":`event` and for which `also` holds.
std::optional<Json> WaitForEvent(Process& p, const std::string& event,
                                 const std::function<bool(const Json&)>& also = nullptr);

/// The rows of a --json data set as lists of "name=value".
std::vector<Lines> Rows(const Json& dataset);

/// Writes `content` to the file `name` in the tests' temporary folder; returns its path.
std::string WriteTempFile(const std::string& name, const std::string& content);

/// Runs `path` with `args` and `input` on its stdin, to its end.
Outcome RunWithInput(const std::string& path, const Lines& args, const std::string& input);

/// The exit code of a serve or watch that `signal` interrupted: 0. Windows has no signal to send
/// a program, and Wine running headless has no console for Ctrl-C or Ctrl-Break events, so there
/// the test ends the program instead (Process::Signal) and it exits with 128 + `signal`: what an
/// interrupt does is tested on POSIX only.
int InterruptedExitCode(int signal);

bool Contains(const std::string& text, const std::string& part);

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
  HostedServer();
  std::string At() const { return "127.0.0.1:" + std::to_string(port); }

  std::shared_ptr<CServerSocket> server = CServerSocket::Create();
  int port = 0;
  Timer raising;
};

}  // namespace tolvern::test
