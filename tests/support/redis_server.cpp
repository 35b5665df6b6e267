/*
 * Runs a real redis-server as a child process in a temporary directory of its own. The constructor
 * returns once the server has reported that it accepts connections, and the port found then is
 * kept for the object's life. Kill and Start therefore let a test take the server away and bring
 * it back at the same Url(). Whether `process_` is set decides what Start, Kill and Signal do.
 */
#include "support/redis_server.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tolvern::test {
namespace {

constexpr const char* kReady = "Ready to accept connections";

}  // namespace

std::string RedisServer::Program() {
  // An empty variable counts as unset and falls back to the search.
  if (const char* given = std::getenv("TOLVERN_REDIS_SERVER"); given != nullptr && *given != 0)
    return given;
  return FindProgram("redis-server");
}

RedisServer::RedisServer(std::vector<std::string> extraArgs) : extraArgs_(std::move(extraArgs)) {
  const std::string program = Program();
  if (program.empty()) throw std::runtime_error("redis-server not found (install redis-server)");
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvern-redis-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs the string's own buffer.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  process_ = StartListening(program, Args("{port}"), kReady, port_);
}

RedisServer::~RedisServer() {
  // The server goes first, so that it no longer uses the directory being removed. The error code
  // overload reports failures without throwing, which a destructor must not do.
  process_.reset();  // kills it
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> RedisServer::Args(const std::string& port) const {
  // The empty --save turns snapshots off, and the empty --logfile sends the log to standard
  // output. Without daemonizing, the server stays the child process that was started and can be
  // signalled.
  std::vector<std::string> args{"--port",       port, "--bind", "127.0.0.1", "--save",    "",
                                "--appendonly", "no", "--dir",  dir_,        "--logfile", "",
                                "--daemonize",  "no"};
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  return args;
}

std::string RedisServer::Url() const {
  return "redis://127.0.0.1:" + std::to_string(port_);
}

void RedisServer::Kill() {
  if (!process_) return;
  process_->Signal(SIGKILL);
  // Waits for the process to end, so its port is no longer held when Start() wants it again.
  process_->Wait();
  process_.reset();
}

void RedisServer::Start() {
  if (process_) return;
  // The port was this server's a moment ago; redis-server binds with address reuse.
  for (int attempt = 0; attempt < 50 && !process_; ++attempt) {
    auto child = std::make_unique<Process>(Program(), Args(std::to_string(port_)));
    // A child that never reports ready is dropped at the end of the round and a new one is tried.
    if (child->WaitForLine(kReady)) process_ = std::move(child);
  }
  if (!process_) throw std::runtime_error("redis-server did not start again on its port");
}

void RedisServer::Signal(int signal) {
  // Leaves `process_` set even if the signal ends the server; Start() does nothing until Kill()
  // has cleared it.
  if (process_) process_->Signal(signal);
}

std::string RedisServer::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> all{"-h", "127.0.0.1", "-p", std::to_string(port_)};
  all.insert(all.end(), args.begin(), args.end());
  const std::string program = FindProgram("redis-cli");
  if (program.empty()) throw std::runtime_error("redis-cli not found");
  Outcome outcome = Run(program, all);
  // Trailing line ends are cut, so a reply of "PONG" and a newline compares equal to "PONG".
  std::string out = outcome.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace tolvern::test
