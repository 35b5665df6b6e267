// The pieces of the `tolvern` command-line tool that its commands share: exit codes, the
// failures that end a command, and the parsed command line.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tolvern/error.h"

namespace tolvern::tool {

/// Exit codes of every command.
namespace exitcode {
constexpr int kOk = 0;        ///< done: a reply arrived, a message left, serve/watch interrupted
constexpr int kFailure = 1;   ///< a connection or the library failed (refused, closed, ...)
constexpr int kBadInput = 2;  ///< the command line or the input file is wrong; nothing was sent
constexpr int kTimedOut = 3;  ///< `call`: no reply within the time limit
}  // namespace exitcode

/// Bad input from the user: exit code kBadInput.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A command that could not be done: what went wrong, the exit code, and the library's error
/// when one was behind it.
class Failure : public std::runtime_error {
 public:
  Failure(int exitCode, const std::string& what, std::optional<Error> error = std::nullopt)
      : std::runtime_error(what), exitCode_(exitCode), error_(std::move(error)) {}
  int ExitCode() const noexcept { return exitCode_; }
  const std::optional<Error>& LibraryError() const noexcept { return error_; }

 private:
  int exitCode_;
  std::optional<Error> error_;
};

/// HOST[:PORT] of a server endpoint.
struct Endpoint {
  std::string host;
  int port = 1678;
  std::string Text() const { return host + ":" + std::to_string(port); }
};

/// The command line, parsed.
struct CommandLine {
  std::string command;                ///< serve, send, send-table, call, watch ("" with --help)
  std::vector<std::string> args;      ///< positional arguments after the command
  bool json = false;                  ///< --json
  bool help = false;                  ///< --help or -h
  bool version = false;               ///< --version
  bool broadcast = false;             ///< --broadcast (send, send-table)
  std::string address = "127.0.0.1";  ///< --address (serve)
  int port = 1678;                    ///< --port (serve)
  int timeoutSeconds = 10;            ///< --timeout (call)
};

/// Parses argv (without the program name). Raises InputError for unknown options, options that
/// miss their value or do not belong to the command, and bad numbers.
CommandLine ParseCommandLine(const std::vector<std::string>& argv);

/// HOST[:PORT]; the port must be 1 to 32767 (default 1678). Raises InputError.
Endpoint ParseEndpoint(const std::string& text);

/// A decimal integer within [low, high], or InputError naming `what`.
int ParseInteger(const std::string& text, long long low, long long high, const std::string& what);

/// The usage text of `command` ("" for the overview).
std::string UsageText(const std::string& command);

/// Runs the tool: parses the command line, runs the command, reports errors on stderr. Returns
/// the exit code.
int Main(const std::vector<std::string>& argv);

}  // namespace tolvern::tool
