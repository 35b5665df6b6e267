#include "system.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#if defined(__unix__) || defined(__APPLE__)
#define TOLVERN_TOOL_POSIX 1
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;
#elif defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace tolvern::tool::os {
namespace {

// A signal handler may portably write only this kind of object; nothing clears it, so an interrupt
// stays visible.
volatile std::sig_atomic_t gInterrupted = 0;

extern "C" void OnInterrupt(int) {
  gInterrupted = 1;
}

}  // namespace

bool Interrupted() {
  return gInterrupted != 0;
}

bool LocalTime(std::time_t seconds, std::tm& local) {
#if defined(_WIN32)
  return ::localtime_s(&local, &seconds) == 0;
#else
  return ::localtime_r(&seconds, &local) != nullptr;
#endif
}

std::string ReadStandardInput() {
#if defined(_WIN32)
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::string content;
  // fread returns 0 at end of input and on a read error alike, so an error yields what was read
  // before it.
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) content.append(buffer, got);
  return content;
}

#if TOLVERN_TOOL_POSIX

void CatchInterrupts() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

std::optional<long long> RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    // Where the hard limit reads "unlimited" (macOS), the kernel still has a ceiling; a
    // million descriptors is far beyond what one server endpoint is asked to hold.
    if (raised.rlim_max == RLIM_INFINITY) raised.rlim_max = rlim_t{1} << 20;
    raised.rlim_cur = raised.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);  // refused: the limit stays as it was
    // Read again, because the raise may have been refused. With a soft limit of 1024 and a hard
    // one of 4096, success gives 4096 and refusal 1024.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<long long>(limit.rlim_cur);
}

bool CanRunCommands() {
  return true;
}

std::string FindProgram(const std::string& program) {
  // Directories can pass the X_OK test too, hence the check for a regular file.
  auto runnable = [](const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (program.empty()) return "";
  if (program.find('/') != std::string::npos) return runnable(program) ? program : "";
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = dirs.find(':', start);
    const std::string dir = dirs.substr(start, colon - start);
    // An empty PATH entry means the current directory: "/a::/b" tries /a, then ".", then /b.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (runnable(candidate)) return candidate;
    if (colon == std::string::npos) return "";
    start = colon + 1;
  }
}

namespace {

// Owns one child process and the read end of its stdout pipe.
class PosixCommand : public RunningCommand {
 public:
  PosixCommand(pid_t pid, int output, std::chrono::milliseconds timeLimit, std::size_t maxOutput)
      : pid_(pid),
        output_(output),
        deadline_(std::chrono::steady_clock::now() + timeLimit),
        maxOutput_(maxOutput) {}

  ~PosixCommand() override {
    if (!reaped_) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) ::close(output_);
  }

  State Poll() override {
    // A final state sticks, so later calls touch neither the process nor the pipe.
    if (state_ != State::kRunning) return state_;
    ReadAvailable();
    if (output_ >= 0 && text_.size() > maxOutput_) return Stop(State::kTooLong);
    if (!reaped_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // Exit code 3 stays 3, while death by SIGKILL (9) becomes 137.
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    // Both conditions are needed: output may remain in the pipe after the exit, and a grandchild
    // can hold stdout open. This comes before the deadline test, so a command found finished at a
    // late poll still counts as exited.
    if (reaped_ && output_ < 0) return state_ = State::kExited;
    if (std::chrono::steady_clock::now() >= deadline_) return Stop(State::kTimedOut);
    return state_;
  }

  const std::string& Output() const override { return text_; }
  int ExitCode() const override { return exitCode_; }

 private:
  void ReadAvailable() {
    char buffer[65536];
    // Reading stops once the limit is passed, so text_ can exceed it by at most one buffer. Output
    // of exactly maxOutput_ bytes is allowed.
    while (output_ >= 0 && text_.size() <= maxOutput_) {
      const ssize_t got = ::read(output_, buffer, sizeof buffer);
      if (got > 0) {
        text_.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        ::close(output_);
        output_ = -1;
      } else {
        // The pipe is empty for now or the read was interrupted; the next Poll tries again.
        return;
      }
    }
  }

  State Stop(State why) {
    ::kill(-pid_, SIGKILL);  // its own process group: what it started goes too
    if (!reaped_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      exitCode_ = 128 + SIGKILL;
    }
    return state_ = why;
  }

  pid_t pid_;
  // Becomes -1 once the pipe has ended and been closed.
  int output_;
  std::chrono::steady_clock::time_point deadline_;
  std::size_t maxOutput_;
  std::string text_;
  bool reaped_ = false;
  int exitCode_ = -1;
  State state_ = State::kRunning;
};

}  // namespace

std::unique_ptr<RunningCommand> RunningCommand::Start(
    const std::vector<std::string>& argv,
    const std::vector<std::pair<std::string, std::string>>& environment,
    std::chrono::milliseconds timeLimit, std::size_t maxOutput, std::string& error) {
  if (argv.empty()) {
    error = "no program to run";
    return nullptr;
  }
  std::vector<std::string> envText;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const auto& [name, value] : environment)
      replaced = replaced || text.compare(0, name.size() + 1, name + "=") == 0;
    if (!replaced) envText.push_back(text);
  }
  for (const auto& [name, value] : environment) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers refer into envText, which must stay unchanged until the spawn.
  for (std::string& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvText = argv;
  std::vector<char*> args;
  for (std::string& text : argvText) args.push_back(text.data());
  args.push_back(nullptr);

  int fds[2];
  if (::pipe(fds) != 0) {
    error = std::string("cannot make a pipe: ") + std::strerror(errno);
    return nullptr;
  }
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 survives exec, unlike the close-on-exec originals. The parent
  // closes its own write end after spawning, otherwise reading would never reach end of file.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);  // its own group, so a stop reaches its children
  // Ignored signals stay ignored across exec, so these are put back to their defaults for the
  // child.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int failed = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(fds[1]);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (failed != 0) {
    ::close(fds[0]);
    error = "cannot run " + argv[0] + ": " + std::strerror(failed);
    return nullptr;
  }
  return std::make_unique<PosixCommand>(pid, fds[0], timeLimit, maxOutput);
}

std::string ComputerName() {
  // The zeroed last byte is kept out of gethostname's reach, so a truncated name still ends
  // properly.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

#else  // not POSIX

std::string ComputerName() {
  const char* name = std::getenv("COMPUTERNAME");
  return name != nullptr ? name : "";
}

void CatchInterrupts() {
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
}

std::optional<long long> RaiseDescriptorLimit() {
  return std::nullopt;  // sockets are not counted against a descriptor limit here
}

bool CanRunCommands() {
  return false;
}

std::string FindProgram(const std::string&) {
  return "";
}

std::unique_ptr<RunningCommand> RunningCommand::Start(
    const std::vector<std::string>&, const std::vector<std::pair<std::string, std::string>>&,
    std::chrono::milliseconds, std::size_t, std::string& error) {
  // Setting the error keeps the contract that a null result comes with a reason.
  error = "running a command is not supported on this system";
  return nullptr;
}

#endif

}  // namespace tolvern::tool::os
