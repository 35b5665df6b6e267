// A redis-server of the test's own: started on a free loopback port in a temporary directory,
// with nothing saved, killed at the end. It can be killed and started again on the same port.
//
//   RedisServer redis;                         // or RedisServer redis({"--requirepass", "pw"});
//   Hub hub(redis.Url(), "c", "a");
//   redis.Kill();  redis.Start();              // Redis restarted, its data gone
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace tolvern::test {

class RedisServer {
 public:
  /// The redis-server program: $TOLVERN_REDIS_SERVER, else redis-server on the usual paths or
  /// the PATH; "" when there is none.
  static std::string Program();

  /// Starts redis-server with `extraArgs` after the usual ones. Throws when it cannot start.
  explicit RedisServer(std::vector<std::string> extraArgs = {});
  /// Kills it and removes its directory.
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int Port() const { return port_; }
  /// redis://127.0.0.1:port
  std::string Url() const;
  /// Kills it with SIGKILL and waits until it has gone.
  void Kill();
  /// Starts it again on the same port (after Kill), with nothing of what it held.
  void Start();
  /// Sends `signal` (SIGSTOP, SIGCONT, ...).
  void Signal(int signal);
  /// Runs redis-cli against it: its standard output, without the final newline.
  std::string Cli(const std::vector<std::string>& args) const;

 private:
  std::vector<std::string> Args(const std::string& port) const;
  std::string dir_;
  std::vector<std::string> extraArgs_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace tolvern::test
