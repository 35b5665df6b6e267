// Memory of a server endpoint holding many idle connections. The server runs in a fresh process
// of this program (started with --idle-server=N) so that its peak memory counts nothing of the
// rest of the run; this process connects the clients with plain blocking sockets.
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "endpoint_support.h"
#include "keys.h"
#include "measure.h"
#include "server_process.h"
#include "table.h"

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

void IdleConnections(Table& table) {
  const int count = static_cast<int>(Scaled(10000, 200));
  ServerProcess child("--idle-server=" + std::to_string(count));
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
