/*
 * Runs child programs behind one Process class with two Child implementations, one on Win32
 * handles and reader threads, the other on fork and poll. Output goes from the pipes through
 * Child::Take into out_ and err_, which only grow; the waiting methods scan that text and call
 * Pump between scans. Pump also turns the thread's event loop, so a wait here does not starve
 * endpoints hosted by the test. The exit is learned separately from the end of the pipes, and Wait
 * needs both. Run and StartListening build on these waits, and the remaining functions kill or
 * freeze the calling process or locate a program.
 */
#include "support/process.h"

#if defined(_WIN32)
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "support/ports.h"
#include "tolvern/event_loop.h"

namespace tolvern::test {
namespace {

using Clock = std::chrono::steady_clock;

/// Splits `text` into its complete lines (without "\n").
std::vector<std::string> CompleteLines(const std::string& text) {
  std::vector<std::string> lines;
  // Text after the last "\n" is left out until its line break arrives: "a\nbc\nd" gives "a" and
  // "bc". Empty lines are kept, so an index into the result stays valid as the text grows.
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

}  // namespace

#if defined(_WIN32)

namespace {

/// One argument quoted the way the child's runtime splits its command line back.
std::string Quoted(const std::string& arg) {
  // Backslashes are literal unless a quote follows them, so an argument without blanks or quotes
  // passes unchanged. An empty one needs the quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // A run of backslashes before a quote is doubled, plus one to escape the quote itself: one
    // backslash and a quote become three backslashes and a quote.
    if (c == '"') backslashes = backslashes * 2 + 1;
    quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // A run at the end stands before the closing quote, so it is doubled too; otherwise the last
  // backslash would escape that quote and the argument would run on into the next.
  quoted.append(backslashes * 2, '\\');
  return quoted + '"';
}

/// A pipe whose one end the child inherits.
void MakePipe(HANDLE& parentEnd, HANDLE& childEnd, bool childReads) {
  // Both ends are created inheritable, then the parent's end is taken out of inheritance. If the
  // child inherited the write end of its own stdin, closing ours would never give it the end of
  // its input.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &inherit, 0)) throw std::runtime_error("pipe failed");
  parentEnd = childReads ? writeEnd : readEnd;
  childEnd = childReads ? readEnd : writeEnd;
  ::SetHandleInformation(parentEnd, HANDLE_FLAG_INHERIT, 0);
}

void CloseHandleOnce(HANDLE& h) {
  // Setting the handle to null makes a second call harmless, which matters because CloseInput may
  // run before the destructor calls it again.
  if (h != nullptr && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

}  // namespace

/// The process and its pipes. A thread per output pipe reads until the pipe ends and hands the
/// text over under a lock, so the test's thread never blocks on a pipe.
class Process::Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args) {
    HANDLE childIn = nullptr, childOut = nullptr, childErr = nullptr;
    MakePipe(in_, childIn, true);
    MakePipe(outRead_, childOut, false);
    MakePipe(errRead_, childErr, false);
    std::string commandLine = Quoted(path);
    for (const std::string& arg : args) commandLine += " " + Quoted(arg);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = childErr;
    PROCESS_INFORMATION info{};
    // The fifth argument after the command line lets the child inherit its three pipe ends. The
    // parent's copies are closed straight afterwards, since a write end left open here would keep
    // the reader threads from ever seeing the end of the output.
    const BOOL started = ::CreateProcessA(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                          0, nullptr, nullptr, &startup, &info);
    ::CloseHandle(childIn);
    ::CloseHandle(childOut);
    ::CloseHandle(childErr);
    // A throwing constructor gets no destructor call, so the parent's ends are closed by hand. The
    // reader threads start only after this point, so none is left running.
    if (!started) {
      CloseHandleOnce(in_);
      CloseHandleOnce(outRead_);
      CloseHandleOnce(errRead_);
      throw std::runtime_error("cannot start " + path + ": error " +
                               std::to_string(::GetLastError()));
    }
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
    readers_[0] = std::thread([this] { ReadAll(outRead_, 0); });
    readers_[1] = std::thread([this] { ReadAll(errRead_, 1); });
  }

  ~Child() {
    CloseInput();
    if (!Exited()) {
      ::TerminateProcess(process_, 137);
      ::WaitForSingleObject(process_, INFINITE);
    }
    // The threads still use the read handles, so they are joined before those handles are closed.
    for (std::thread& reader : readers_) reader.join();  // the pipes end with the child
    CloseHandleOnce(outRead_);
    CloseHandleOnce(errRead_);
    CloseHandleOnce(process_);
  }

  /// Moves what arrived into `out` and `err`, waiting up to `wait` for something.
  void Take(std::string& out, std::string& err, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once if something arrived since the last call. The end of a pipe also sets
    // changed_, so a waiter wakes for that as well as for text.
    arrived_.wait_for(lock, wait, [&] { return changed_; });
    changed_ = false;
    for (int i = 0; i < 2; ++i) {
      std::string& into = i == 0 ? out : err;
      std::string& text = pending_[i];
      // Text-mode output: "\r\n" back to "\n"; a "\r" at the end may start one, so it waits.
      std::size_t end = text.size();
      // With "ab\r" pending, this call hands over "ab" and keeps the "\r"; if "\n" follows, the
      // next call hands over just "\n". Once the pipe has ended, nothing can follow, and a last
      // "\r" is passed on as it is.
      if (open_[i] && end > 0 && text[end - 1] == '\r') --end;
      for (std::size_t k = 0; k < end; ++k) {
        if (text[k] == '\r' && k + 1 < end && text[k + 1] == '\n') continue;
        into += text[k];
      }
      text.erase(0, end);
    }
  }
  bool OutOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Text not yet taken counts as open, so a caller looping on this does not stop before Take has
    // delivered the last of it.
    return open_[0] || !pending_[0].empty();
  }
  bool ErrOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_[1] || !pending_[1].empty();
  }

  bool Exited() { return ::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }
  int ExitCode() {
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return static_cast<int>(code & 0xff);  // as a POSIX parent reads an exit status
  }

  void Write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      DWORD wrote = 0;
      if (!::WriteFile(in_, text.data() + done, static_cast<DWORD>(text.size() - done), &wrote,
                       nullptr) ||
          wrote == 0)
        throw std::runtime_error("writing to the child's input failed");
      done += wrote;
    }
  }
  void CloseInput() { CloseHandleOnce(in_); }
  /// No signals here: the child ends at once, as an uncaught signal would end it.
  void Signal(int signal) { ::TerminateProcess(process_, static_cast<UINT>(128 + signal)); }

 private:
  void ReadAll(HANDLE pipe, int which) {
    char buffer[65536];
    DWORD got = 0;
    // The blocking read runs without the lock, which is held only to append, so Take is not held
    // up by a silent child.
    while (::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_[which].append(buffer, got);
      changed_ = true;
      arrived_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);  // the end of the pipe
    open_[which] = false;
    changed_ = true;
    arrived_.notify_all();
  }

  HANDLE process_ = nullptr;
  HANDLE in_ = nullptr;
  HANDLE outRead_ = nullptr;
  HANDLE errRead_ = nullptr;
  std::thread readers_[2];
  std::mutex mutex_;
  std::condition_variable arrived_;
  // Index 0 is stdout and 1 is stderr. The mutex guards pending_, open_ and changed_, which the
  // reader threads share with the test's thread.
  std::string pending_[2];
  bool open_[2] = {true, true};
  bool changed_ = false;
};

#else  // POSIX

namespace {

void MakePipe(int fds[2]) {
  // Close-on-exec keeps the pipe ends out of the started program, while the copies dup2 makes on
  // 0, 1 and 2 lack the flag and survive. Otherwise the child would hold the write end of its own
  // stdin and never read its end.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

/// The process and its pipes, read without waiting through poll().
class Process::Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args) {
    ::signal(SIGPIPE, SIG_IGN);  // writing to a child that has gone must not end the test
    int in[2], out[2], err[2];
    MakePipe(in);
    MakePipe(out);
    MakePipe(err);
    // The argument array is built before fork, because a child forked from a threaded process may
    // safely make only async-signal-safe calls. The pointers refer into argvText, which must not
    // change after they are taken.
    std::vector<std::string> argvText{path};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // An ignored SIGPIPE would stay ignored across exec, so the child restores the default first.
    // If execv fails, the child ends with 127, so a bad path shows up as an exit code and not as
    // an exception from this constructor.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::signal(SIGPIPE, SIG_DFL);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    outPipe_ = out[0];
    errPipe_ = err[0];
  }

  ~Child() {
    CloseFd(in_);
    // Without a stored status the child has not been reaped, so its pid is still its own. Once
    // reaped, the pid may belong to another process and must not be signalled.
    if (!status_ && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    CloseFd(outPipe_);
    CloseFd(errPipe_);
  }

  /// Moves what the pipes hold into `out` and `err`, waiting up to `wait` for something.
  void Take(std::string& out, std::string& err, std::chrono::milliseconds wait) {
    pollfd fds[2];
    nfds_t count = 0;
    for (int fd : {outPipe_, errPipe_})
      if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    // A pipe already closed is left out of the set. A timeout and an interrupted poll both return
    // with nothing taken, and the caller's loop tries again.
    if (::poll(fds, count, static_cast<int>(wait.count())) <= 0) return;
    for (nfds_t i = 0; i < count; ++i) {
      // The end of a pipe can come as POLLHUP without POLLIN, so it has to lead to a read as well;
      // that read returns 0 and the descriptor is closed. Each call reads at most one buffer per
      // pipe and leaves the rest for the next.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      const bool isOut = fds[i].fd == outPipe_;
      if (got > 0) {
        (isOut ? out : err).append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        CloseFd(isOut ? outPipe_ : errPipe_);
      }
    }
  }
  bool OutOpen() const { return outPipe_ >= 0; }
  bool ErrOpen() const { return errPipe_ >= 0; }

  bool Exited() {
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    // waitpid reports an ended child only once, so the result is stored. An exit with 3 gives 3,
    // and a death by SIGKILL (9) gives 128 + 9 = 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  int ExitCode() const { return status_.value_or(-1); }

  void Write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t wrote = ::write(in_, text.data() + done, text.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      // With SIGPIPE ignored, a child that no longer reads its input makes write fail, which ends
      // in this exception.
      if (wrote <= 0) throw std::runtime_error("writing to the child's input failed");
      done += static_cast<std::size_t>(wrote);
    }
  }
  void CloseInput() { CloseFd(in_); }
  void Signal(int signal) {
    if (!status_) ::kill(pid_, signal);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int outPipe_ = -1;
  int errPipe_ = -1;
  std::optional<int> status_;
};

#endif

Process::Process(const std::string& path, const std::vector<std::string>& args)
    : child_(std::make_unique<Child>(path, args)) {}

// Defined here because Child is incomplete in the header, and unique_ptr needs the full type to
// destroy it.
Process::~Process() = default;

void Process::Pump(std::chrono::milliseconds wait) {
  if (!child_->OutOpen() && !child_->ErrOpen()) {  // both pipes ended: only the exit is awaited
    EventLoop::Current().RunOne(wait);
    return;
  }
  // The whole wait is spent on the pipes and the loop is only polled afterwards, so `wait` bounds
  // how long the loop goes unserved; the waiting methods pass 2 ms.
  child_->Take(out_, err_, wait);
  EventLoop::Current().Poll();
}

bool Process::Exited() {
  if (status_) return true;
  if (!child_->Exited()) return false;
  status_ = child_->ExitCode();
  return true;
}

std::optional<std::string> Process::WaitForLine(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::vector<std::string> lines = CompleteLines(out_);
    // out_ only grows, so taken_[i] keeps naming the same line, and new lines start as not taken.
    // With "a" and "b" printed, waiting for "b" marks index 1, and a later wait for "a" still
    // finds index 0. Lines not taken are offered to `match` again in each round.
    taken_.resize(lines.size(), false);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (taken_[i] || !match(lines[i])) continue;
      taken_[i] = true;
      return lines[i];
    }
    // Tested after the scan, so output already here is found even with a zero timeout, and the
    // last text before the end of the pipe is still looked at.
    if (!child_->OutOpen() || Clock::now() >= deadline) return std::nullopt;
    Pump(std::chrono::milliseconds(2));
  }
}

std::optional<std::string> Process::WaitForLine(const std::string& text,
                                                std::chrono::milliseconds timeout) {
  return WaitForLine([&](const std::string& line) { return line.find(text) != std::string::npos; },
                     timeout);
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Searches all of stdout from the start and marks nothing as taken, so text seen earlier
  // satisfies a repeated call at once.
  while (out_.find(text) == std::string::npos) {
    if (!child_->OutOpen() || Clock::now() >= deadline) return false;
    Pump(std::chrono::milliseconds(2));
  }
  return true;
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Output can still sit in the pipes after the exit, so both must end before Out() and Err()
  // count as complete. A process the child started can delay this by holding its stdout open. At
  // the deadline the child is left running, and Wait may be called again.
  while (!Exited() || child_->OutOpen() || child_->ErrOpen()) {
    if (Clock::now() >= deadline) return std::nullopt;
    Pump(std::chrono::milliseconds(2));
  }
  return status_;
}

void Process::Write(const std::string& text) {
  child_->Write(text);
}

void Process::CloseInput() {
  child_->CloseInput();
}

void Process::Signal(int signal) {
  if (!status_) child_->Signal(signal);
}

// The abort at the end keeps the noreturn promise, since the calls before it are declared as able
// to return.
void KillThisProcess() {
#if defined(_WIN32)
  ::TerminateProcess(::GetCurrentProcess(), kKilledExitCode);
#else
  ::raise(SIGKILL);
#endif
  std::abort();  // not reached
}

void FreezeThisProcess() {
#if defined(_WIN32)
  // NtSuspendProcess suspends every thread of the process, this one too.
  using Suspend = LONG(NTAPI*)(HANDLE);
  // The function is looked up at run time, so its absence leads to the sleep below, which holds
  // only the calling thread.
  if (const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll")) {
    if (const auto suspend = reinterpret_cast<Suspend>(
            reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtSuspendProcess"))))
      suspend(::GetCurrentProcess());
  }
  for (;;) ::Sleep(INFINITE);  // where suspending is not possible, this thread stays here
#else
  ::raise(SIGSTOP);
#endif
}

std::vector<std::string> Process::Lines() const {
  return CompleteLines(out_);
}

std::string FindProgram(const std::string& name) {
#if defined(_WIN32)
  (void)name;
  return "";
#else
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/usr/sbin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  const char* pathVariable = std::getenv("PATH");
  const std::string paths = pathVariable != nullptr ? pathVariable : "";
  // Empty entries are skipped: "/a::/b" tries "/a" and "/b" only. An empty PATH makes one pass
  // that tries nothing.
  for (std::size_t start = 0; start <= paths.size();) {
    const std::size_t end = std::min(paths.find(':', start), paths.size());
    const std::string path = paths.substr(start, end - start) + "/" + name;
    if (end > start && ::access(path.c_str(), X_OK) == 0) return path;
    start = end + 1;
  }
  return "";
#endif
}

Outcome Run(const std::string& path, const std::vector<std::string>& args,
            std::chrono::milliseconds timeout) {
  Process child(path, args);
  // A program that reads its stdin sees the end at once instead of waiting until the timeout.
  child.CloseInput();
  Outcome outcome;
  // -1 stands for a timeout; the child is then killed when `child` goes out of scope, and the
  // outcome holds the output up to that moment.
  outcome.code = child.Wait(timeout).value_or(-1);
  outcome.out = child.Out();
  outcome.err = child.Err();
  return outcome;
}

std::unique_ptr<Process> StartListening(const std::string& path,
                                        const std::vector<std::string>& args,
                                        const std::string& ready, int& port) {
  std::string lastError;
  for (int attempt = 0; attempt < 20; ++attempt) {
    port = PickFreePort();
    // Each attempt starts from the original arguments, since the placeholder is overwritten. Only
    // an argument that is exactly "{port}" is replaced, not one that merely contains it.
    std::vector<std::string> withPort = args;
    for (std::string& arg : withPort)
      if (arg == "{port}") arg = std::to_string(port);
    auto child = std::make_unique<Process>(path, withPort);
    if (child->WaitForLine(ready)) return child;
    // No ready line means either that the output ended or that the deadline passed, and this wait
    // tells them apart. A child still running is not retried: the exception destroys it, which
    // kills it. One that ended leads to another port, up to 20 attempts in all.
    if (!child->Wait(std::chrono::seconds(5)))
      throw std::runtime_error(path + " did not get ready on port " + std::to_string(port));
    lastError = child->Err();  // it ended: most likely the port was taken meanwhile
  }
  throw std::runtime_error(path + " could not start listening: " + lastError);
}

}  // namespace tolvern::test
