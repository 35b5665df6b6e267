// Connection churn: connections made and dropped per second at a server endpoint that holds 100,
// and one that holds 10,000, idle connections besides. Each connection is accepted and
// registered (the server greets it, and the client waits for the greeting), then dropped; the
// next accept sweeps it out of the registry. Flat churn means the figure does not fall with the
// registry's size.
//
// The server runs in a process of its own (this program started with --churn-server), so that
// the 10,000 connections' two ends do not share one process's descriptors. The clients are
// plain blocking sockets closed with a reset, so no port waits out TIME_WAIT on their side.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_support.h"
#include "keys.h"
#include "measure.h"
#include "server_process.h"
#include "table.h"

namespace tolvern::bench {
namespace {

// The greeting: a frame with ID 1001 whose text is the number of connections registered when
// the connection was accepted, in six digits, so that the client can read it whole.
constexpr std::size_t kGreetingBytes = 2 + 5 + 1 + 6 + 2;

std::string Greeting(int32_t registered) {
  char text[16];
  std::snprintf(text, sizeof text, "%06d", static_cast<int>(registered % 1000000));
  return text;
}

// Reads one greeting and returns the registry's size in it.
int ReadGreeting(int fd) {
  char frame[kGreetingBytes];
  if (!raw::ReceiveExactly(fd, frame, sizeof frame))
    throw std::runtime_error("the server closed a connection before greeting it");
  const std::string text(frame + 8, 6);
  return std::stoi(text);
}

// Closes with a reset: nothing waits in TIME_WAIT.
void Drop(int fd) {
  linger abortive{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  raw::Close(fd);
}

class Connections {
 public:
  ~Connections() {
    for (int fd : fds_) raw::Close(fd);
  }
  void Add(int fd) { fds_.push_back(fd); }

 private:
  std::vector<int> fds_;
};

// `registered` idle connections at a churn server, then `cycles` connections made and dropped,
// timed: connections per second, median of the runs. Throws if the registry grows, that is, if
// the dropped connections are not swept.
double ChurnRate(int registered, int64_t cycles) {
  ServerProcess server("--churn-server");
  int port = 0;
  if (std::sscanf(server.ReadLine().c_str(), "port %d", &port) != 1)
    throw std::runtime_error("the churn server did not listen");
  Connections idle;
  for (int i = 0; i < registered; ++i) {
    const int fd = raw::Connect(port);
    idle.Add(fd);
    ReadGreeting(fd);
  }
  int most = 0;
  const double rate = MedianOfRuns([&] {
    const auto start = Clock::now();
    for (int64_t i = 0; i < cycles; ++i) {
      const int fd = raw::Connect(port);
      int seen = 0;
      try {
        seen = ReadGreeting(fd);
      } catch (...) {
        Drop(fd);
        throw;
      }
      Drop(fd);
      most = std::max(most, seen);
    }
    return PerSecond(static_cast<double>(cycles), SecondsSince(start));
  });
  // The new connection, the one dropped just before it and perhaps one more whose close the
  // server had not yet seen when it accepted.
  if (most > registered + 3)
    throw std::runtime_error("the registry grew to " + std::to_string(most) + " with " +
                             std::to_string(registered) + " idle connections: drops not swept");
  return rate;
}

void Churn(Table& table) {
  const int64_t cycles = Scaled(1000, 20);
  const int large = static_cast<int>(Scaled(10000, 200));
  table.Add({"Endpoints", keys::kChurn100, "connection churn, 100 registered",
             ChurnRate(100, cycles), "connections/s"});
  table.Add({"Endpoints", keys::kChurn10000,
             "connection churn, " + WithThousands(large) + " registered", ChurnRate(large, cycles),
             "connections/s", Better::kHigher, keys::kChurn100, 0.8});
}

}  // namespace

int ServeChurn() {
  EventLoop& loop = EventLoop::Current();
  auto server = CServerSocket::Create();
  // 10,000 idle connections and the churning ones besides: above the default limit of 10,000.
  server->SetMaxConnections(20000);
  CServerSocket* const self = server.get();
  server->SocketAccept = [self](const std::string& id, int16_t code, const std::string&) {
    if (code != 0) return;
    self->SendMessage(1001, Greeting(self->GetAllClients().Count()), id);
  };
  const int port = ListenOnFreePort(*server);
  std::printf("port %d\n", port);
  std::fflush(stdout);
  std::atomic<bool> done{false};
  std::thread input([&done] {
    char c;
    while (::read(0, &c, 1) > 0) {  // until the measuring side closes our input
    }
    done = true;
  });
  while (!done.load()) loop.RunOne(std::chrono::milliseconds(50));
  input.join();
  server.reset();
  loop.Poll();
  return 0;
}

TOLVERN_BENCH_ROW(445, "endpoints.churn", Churn);

}  // namespace tolvern::bench
