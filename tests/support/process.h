// Child processes for tests that run the tool and the examples: stdin, stdout and stderr through
// pipes, lines of output awaited with a deadline, the exit awaited with a deadline. While it
// waits, a Process also runs this thread's EventLoop, so endpoints the test itself hosts keep
// working. On Windows the child is started with CreateProcess and its output reads with "\r\n"
// turned back into "\n", as the child's text-mode output wrote it.
//
//   Process serve(kTool, {"serve", "--port", "20001", "--json"});
//   ASSERT_TRUE(serve.WaitForLine("\"listening\""));
//   serve.Signal(SIGTERM);
//   EXPECT_EQ(serve.Wait(), 0);
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvern::test {

class Process {
 public:
  /// Starts the program `path` with `args`.
  Process(const std::string& path, const std::vector<std::string>& args);
  /// Kills a child that still runs, and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  /// Waits for a line of stdout (ended by "\n") that `match` accepts, looking at the lines not
  /// matched by an earlier call too; returns it. nullopt when the deadline passes or the output
  /// ends first.
  std::optional<std::string> WaitForLine(
      const std::function<bool(const std::string&)>& match,
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// A line of stdout that contains `text`.
  std::optional<std::string> WaitForLine(
      const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Waits until stdout holds `text`, in a line or not (a program that prints what it received
  /// without a line break); true when it came before the deadline.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Waits for the child to end and for the end of its output. Returns the exit code (128 plus
  /// the signal number for a child ended by a signal), or nullopt at the deadline.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  /// True while the child has not ended (does not wait, reads nothing).
  bool Running() { return !Exited(); }
  /// Writes to the child's stdin.
  void Write(const std::string& text);
  /// Closes the child's stdin: it reads the end of its input.
  void CloseInput();
  /// Sends `signal` (SIGTERM, SIGINT, ...). Windows has no signals: the child is ended at once
  /// (TerminateProcess) with the exit code 128 + `signal`, as an uncaught signal would end it.
  void Signal(int signal);

  /// Everything the child wrote to stdout / stderr so far.
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }
  /// The complete lines of stdout so far.
  std::vector<std::string> Lines() const;

 private:
  class Child;  // the platform's process and pipes

  /// Reads what the pipes hold, waiting at most `wait`; runs the thread's loop once.
  void Pump(std::chrono::milliseconds wait);
  bool Exited();

  std::unique_ptr<Child> child_;
  std::string out_;
  std::string err_;
  std::vector<bool> taken_;  // the lines of stdout an earlier WaitForLine returned
  std::optional<int> status_;
};

/// The exit code of a process that was killed (128 + SIGKILL on POSIX; the code Windows is
/// given for it here).
inline constexpr int kKilledExitCode = 137;
/// Ends this process at once, as SIGKILL does: no handler, no clean-up; the system closes its
/// connections.
[[noreturn]] void KillThisProcess();
/// Stops this process where it stands, as SIGSTOP does: its connections stay open and nothing in
/// it runs again (until it is killed).
void FreezeThisProcess();

/// The full path of the program `name` (redis-server, openssl): in /usr/bin, /usr/local/bin,
/// /usr/sbin or on the PATH; "" when there is none (always on Windows).
std::string FindProgram(const std::string& name);

/// The exit code of `path args...` run to its end, and its output.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};
Outcome Run(const std::string& path, const std::vector<std::string>& args,
            std::chrono::milliseconds timeout = std::chrono::seconds(30));

/// Starts a program that listens on the port it is given: `args` are its arguments, with each
/// "{port}" replaced by a free port below 32768, and it is ready once a line of its stdout
/// contains `ready`. A child that ends before (another process took the port meanwhile) is
/// started again on another port. Sets `port` to the port it listens on.
std::unique_ptr<Process> StartListening(const std::string& path,
                                        const std::vector<std::string>& args,
                                        const std::string& ready, int& port);

}  // namespace tolvern::test
