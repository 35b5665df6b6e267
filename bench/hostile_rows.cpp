// What clients broadcasting to many idle connections cost the server, and what a bystander's
// call meets meanwhile: 8,000 idle connections (plain sockets that never read or send), two
// client endpoints each broadcasting 64 bytes 10 times a second, and a third client calling the
// server's host back to back. The bystander's calls are timed first with nobody broadcasting,
// then while the broadcasts fan out; the server's thread reports its processor time.
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_support.h"
#include "keys.h"
#include "measure.h"
#include "server_process.h"
#include "table.h"
#include "tolvern/tolvern.h"

namespace tolvern::bench {
namespace {

constexpr int kBroadcasters = 2;
constexpr auto kBroadcastPeriod = std::chrono::milliseconds(100);

/// The bystander's call latencies over `duration`, calls back to back.
std::vector<double> TimeCalls(CClientSocket& client, std::chrono::milliseconds duration) {
  const std::string payload(64, 'c');
  std::shared_ptr<CDataSet> returned;
  std::vector<double> latencies;
  const auto until = Clock::now() + duration;
  while (Clock::now() < until) {
    const auto start = Clock::now();
    if (client.RPC(7, 10, returned, payload) != payload)
      throw std::runtime_error("RPC returned another text");
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return latencies;
}

/// The server thread's processor time and the messages it has sent, read on its own thread.
struct ServerReading {
  double cpuSeconds = 0;
  int64_t messagesOut = 0;
  Clock::time_point at;
};

ServerReading ReadServer(ServerHost& host) {
  Arrival done;
  ServerReading reading;
  host.Post([&](CServerSocket& server) {
    reading.cpuSeconds = ThreadCpuSeconds();
    reading.messagesOut = server.GetStatistics().messagesOut;
    reading.at = Clock::now();
    done.Set(reading.at);
  });
  done.Wait();
  return reading;
}

void HostileFanOut(Table& table) {
  const int idle = static_cast<int>(Scaled(8000, 200));
  const auto window = std::chrono::milliseconds(Scaled(3000, 300));
  std::atomic<int> accepted{0};
  ServerHost host([&accepted](CServerSocket& server) {
    server.SocketAccept = [a = &accepted](const std::string&, int16_t, const std::string&) {
      ++*a;
    };
    server.SocketRPCReceive = [&server](const std::shared_ptr<CRPC>& call) {
      call->SetReturnString(call->ParamValues()->Item(1));
      server.ReplyRPC(call);
    };
  });
  std::vector<int> idlers;
  idlers.reserve(static_cast<std::size_t>(idle));
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (const int fd : fds) raw::Close(fd);
    }
  } closer{idlers};
  for (int i = 0; i < idle; ++i) idlers.push_back(raw::Connect(host.Port()));
  const auto bystanders = ConnectClients(host.Port(), 1);
  CClientSocket& bystander = *bystanders.front();
  PumpUntil([&] { return accepted.load() == idle + 1; });

  const std::vector<double> quiet = TimeCalls(bystander, window / 3);

  // The broadcasting clients, on a thread of their own.
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  std::exception_ptr failure;
  std::thread broadcasters([&] {
    try {
      const auto clients = ConnectClients(host.Port(), kBroadcasters);
      const std::string text(64, 'b');
      Timer timer = EventLoop::Current().Every(kBroadcastPeriod, [&] {
        for (const auto& client : clients) client->SendMessage(1001, text, true);
      });
      ready = true;
      PumpUntil([&] { return stop.load(); }, std::chrono::seconds(300));
    } catch (...) {
      failure = std::current_exception();
      ready = true;
    }
  });
  while (!ready.load()) std::this_thread::yield();
  PumpUntil([&] { return accepted.load() == idle + 1 + kBroadcasters; });
  // The first broadcasts are under way before the clock starts.
  TimeCalls(bystander, kBroadcastPeriod * 2);
  const ServerReading before = ReadServer(host);
  const std::vector<double> busy = TimeCalls(bystander, window);
  const ServerReading after = ReadServer(host);
  stop = true;
  broadcasters.join();
  if (failure) std::rethrow_exception(failure);
  host.Stop();

  const double seconds = std::chrono::duration<double>(after.at - before.at).count();
  const double cpu = after.cpuSeconds - before.cpuSeconds;
  // The bystander's replies are messages too; what is left are the broadcasts' deliveries.
  const auto deliveries = static_cast<double>(after.messagesOut - before.messagesOut) -
                          static_cast<double>(busy.size());
  const std::string label = "fan-out to " + WithThousands(idle) + " idle connections";
  table.Add({"Endpoints", keys::kHostileQuietMedian,
             "bystander's call, nobody broadcasting, median", Median(quiet), "us", Better::kLower});
  table.Add({"Endpoints", keys::kHostileQuietP99, "bystander's call, nobody broadcasting, p99",
             Percentile(quiet, 0.99), "us", Better::kLower});
  table.Add({"Endpoints", keys::kHostileBusyMedian,
             "bystander's call during a " + label + ", median", Median(busy), "us", Better::kLower,
             keys::kHostileQuietMedian});
  table.Add({"Endpoints", keys::kHostileBusyP99, "bystander's call during a " + label + ", p99",
             Percentile(busy, 0.99), "us", Better::kLower, keys::kHostileQuietP99});
  table.Add({"Endpoints", keys::kHostileDeliveryCost, label + ", server time per delivery",
             deliveries > 0 ? cpu / deliveries * 1e6 : 0, "us", Better::kLower});
  table.Add({"Endpoints", keys::kHostileServerBusy, label + ", server thread busy",
             seconds > 0 ? cpu / seconds * 100 : 0, "%", Better::kLower});
}

}  // namespace

TOLVERN_BENCH_ROW(446, "endpoints.hostile", HostileFanOut);

}  // namespace tolvern::bench
