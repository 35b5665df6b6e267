// The few things the tool asks of the operating system itself: interrupts, the descriptor
// limit, binary standard input, and running a command for `serve --exec`. Each has a POSIX
// form and a plain one for other systems, so the rest of the tool stays portable.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvern::tool::os {

/// From here on Ctrl-C (SIGINT) and SIGTERM only set a flag that Interrupted() reads.
void CatchInterrupts();
/// True once an interrupt came after CatchInterrupts().
bool Interrupted();

/// Raises the limit on open descriptors to the most the system allows this process and
/// returns the limit in force. nullopt where the system has no such limit to tell.
std::optional<long long> RaiseDescriptorLimit();

/// This computer's name ("" when the system does not tell).
std::string ComputerName();

/// `seconds` since the epoch in the local time zone, into `local` (localtime_r, localtime_s:
/// no buffer shared with other threads, which `serve --threads N` has). False where the system
/// cannot tell.
bool LocalTime(std::time_t seconds, std::tm& local);

/// All of standard input, as bytes (no line-end translation).
std::string ReadStandardInput();

/// Whether RunningCommand can start commands on this system.
bool CanRunCommands();

/// The path `program` would run as (looked up in PATH when it has no "/"), or "" when there is
/// no such executable.
std::string FindProgram(const std::string& program);

/// A command started without a shell, its stdin empty, its stdout read by the tool, its
/// stderr the tool's.
class RunningCommand {
 public:
  enum class State {
    kRunning,
    kExited,    ///< ended by itself: ExitCode(), Output()
    kTimedOut,  ///< ran past its time limit and was stopped
    kTooLong,   ///< printed more than its limit and was stopped
  };

  /// Starts argv[0] (looked up as FindProgram does) with the rest of `argv` as its arguments and
  /// `environment` added to the tool's own. nullptr with `error` set when it cannot start.
  static std::unique_ptr<RunningCommand> Start(
      const std::vector<std::string>& argv,
      const std::vector<std::pair<std::string, std::string>>& environment,
      std::chrono::milliseconds timeLimit, std::size_t maxOutput, std::string& error);
  /// Stops the command (and what it started) if it still runs.
  virtual ~RunningCommand() = default;

  /// Reads what the command wrote so far without waiting and tells where it stands. It has
  /// ended once it exited and closed its stdout.
  virtual State Poll() = 0;
  /// What it printed on stdout.
  virtual const std::string& Output() const = 0;
  /// Its exit code (128 plus the signal's number when a signal ended it).
  virtual int ExitCode() const = 0;
};

}  // namespace tolvern::tool::os
