#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "support/ports.h"
#include "tolvern/event_loop.h"

namespace tolvern::test {
namespace {

using Clock = std::chrono::steady_clock;

void MakePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

/// Splits `text` into its complete lines (without "\n").
std::vector<std::string> CompleteLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

}  // namespace

Process::Process(const std::string& path, const std::vector<std::string>& args) {
  ::signal(SIGPIPE, SIG_IGN);  // writing to a child that has gone must not end the test
  int in[2], out[2], err[2];
  MakePipe(in);
  MakePipe(out);
  MakePipe(err);
  std::vector<std::string> argvText{path};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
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

Process::~Process() {
  CloseFd(in_);
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  CloseFd(outPipe_);
  CloseFd(errPipe_);
}

void Process::Pump(std::chrono::milliseconds wait) {
  pollfd fds[2];
  nfds_t count = 0;
  for (int fd : {outPipe_, errPipe_})
    if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
  if (count == 0) {  // both pipes ended: only the exit is awaited
    EventLoop::Current().RunOne(wait);
    return;
  }
  if (::poll(fds, count, static_cast<int>(wait.count())) > 0) {
    for (nfds_t i = 0; i < count; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      const bool isOut = fds[i].fd == outPipe_;
      if (got > 0) {
        (isOut ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        CloseFd(isOut ? outPipe_ : errPipe_);
      }
    }
  }
  EventLoop::Current().Poll();
}

bool Process::Exited() {
  if (status_) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::optional<std::string> Process::WaitForLine(
    const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::vector<std::string> lines = CompleteLines(out_);
    taken_.resize(lines.size(), false);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (taken_[i] || !match(lines[i])) continue;
      taken_[i] = true;
      return lines[i];
    }
    if (outPipe_ < 0 || Clock::now() >= deadline) return std::nullopt;
    Pump(std::chrono::milliseconds(2));
  }
}

std::optional<std::string> Process::WaitForLine(const std::string& text,
                                                std::chrono::milliseconds timeout) {
  return WaitForLine([&](const std::string& line) { return line.find(text) != std::string::npos; },
                     timeout);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!Exited() || outPipe_ >= 0 || errPipe_ >= 0) {
    if (Clock::now() >= deadline) return std::nullopt;
    Pump(std::chrono::milliseconds(2));
  }
  return status_;
}

void Process::Write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(in_, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) throw std::runtime_error("writing to the child's input failed");
    done += static_cast<std::size_t>(wrote);
  }
}

void Process::CloseInput() {
  CloseFd(in_);
}

void Process::Signal(int signal) {
  if (!status_) ::kill(pid_, signal);
}

std::vector<std::string> Process::Lines() const {
  return CompleteLines(out_);
}

Outcome Run(const std::string& path, const std::vector<std::string>& args,
            std::chrono::milliseconds timeout) {
  Process child(path, args);
  child.CloseInput();
  Outcome outcome;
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
    std::vector<std::string> withPort = args;
    for (std::string& arg : withPort)
      if (arg == "{port}") arg = std::to_string(port);
    auto child = std::make_unique<Process>(path, withPort);
    if (child->WaitForLine(ready)) return child;
    if (!child->Wait(std::chrono::seconds(5)))
      throw std::runtime_error(path + " did not get ready on port " + std::to_string(port));
    lastError = child->Err();  // it ended: most likely the port was taken meanwhile
  }
  throw std::runtime_error(path + " could not start listening: " + lastError);
}

}  // namespace tolvern::test
