// This benchmark program started again as a server process of its own, for the rows whose
// server must not share the measuring process's memory or descriptors (many connections).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace tolvern::bench {

/// Runs /proc/self/exe with one option (e.g. "--idle-server=10000"); its output is read line by
/// line, and it is expected to end once its input closes.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& option);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  /// The next line the process printed; throws std::runtime_error when it has ended.
  std::string ReadLine();
  /// Closes its input and waits for it to end.
  void End();

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  FILE* output_ = nullptr;
};

/// A count (0 or more) with thousands separators, as the table's labels write it ("10,000").
std::string WithThousands(int n);

}  // namespace tolvern::bench
