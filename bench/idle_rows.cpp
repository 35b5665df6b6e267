// Memory of a server endpoint holding many idle connections. The server runs in a fresh process
// of this program (started with --idle-server=N) so that its peak memory counts nothing of the
// rest of the run; this process connects the clients with plain blocking sockets.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "endpoint_support.h"
#include "keys.h"
#include "measure.h"
#include "table.h"

extern char** environ;

namespace tolvern::bench {

int ServeIdleConnections(int count) {
  auto server = CServerSocket::Create();
  int accepted = 0;
  server->SocketAccept = [&accepted](const std::string&, int16_t, const std::string&) {
    ++accepted;
  };
  const std::size_t before = CurrentRssBytes();
  const int port = ListenOnFreePort(*server);
  std::printf("port %d\n", port);
  std::fflush(stdout);
  PumpUntil([&] { return accepted >= count; }, std::chrono::seconds(300));
  std::printf("memory %zu %zu %zu\n", before, CurrentRssBytes(), PeakRssBytes());
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {  // until the clients' side closes our input
  }
  return 0;
}

namespace {

class Child {
 public:
  explicit Child(int count) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::string option = "--idle-server=" + std::to_string(count);
    char program[] = "/proc/self/exe";
    char* argv[] = {program, option.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input_ = toChild[1];
    output_ = ::fdopen(fromChild[0], "r");
    if (rc != 0 || !output_) {
      End();
      throw std::runtime_error("could not start the server process");
    }
  }
  ~Child() { End(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  std::string ReadLine() {
    char line[256];
    if (!std::fgets(line, sizeof line, output_))
      throw std::runtime_error("the server process ended early");
    return line;
  }

  void End() {
    if (input_ >= 0) ::close(std::exchange(input_, -1));
    if (output_) std::fclose(std::exchange(output_, nullptr));
    if (pid_ > 0) ::waitpid(std::exchange(pid_, 0), nullptr, 0);
  }

 private:
  pid_t pid_ = 0;
  int input_ = -1;
  FILE* output_ = nullptr;
};

std::string WithThousands(int n) {
  std::string digits = std::to_string(n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

void IdleConnections(Table& table) {
  const int count = static_cast<int>(Scaled(10000, 200));
  Child child(count);
  int port = 0;
  if (std::sscanf(child.ReadLine().c_str(), "port %d", &port) != 1)
    throw std::runtime_error("the server process did not listen");
  std::vector<int> clients;
  clients.reserve(static_cast<std::size_t>(count));
  std::size_t before = 0, rss = 0, peak = 0;
  try {
    for (int i = 0; i < count; ++i) clients.push_back(raw::Connect(port));
    if (std::sscanf(child.ReadLine().c_str(), "memory %zu %zu %zu", &before, &rss, &peak) != 3)
      throw std::runtime_error("the server process did not report its memory");
  } catch (...) {
    for (int fd : clients) raw::Close(fd);
    throw;
  }
  for (int fd : clients) raw::Close(fd);
  child.End();
  table.Add({"Endpoints", keys::kIdlePeak,
             "server peak memory, " + WithThousands(count) + " idle connections",
             static_cast<double>(peak) / 1e6, "MB", Better::kLower, "", 100});
  table.Add({"Endpoints", keys::kIdlePerConnection, "server memory per idle connection",
             static_cast<double>(rss - before) / count / 1e3, "KB", Better::kLower});
}

}  // namespace

TOLVERN_BENCH_ROW(440, "endpoints.idle", IdleConnections);

}  // namespace tolvern::bench
