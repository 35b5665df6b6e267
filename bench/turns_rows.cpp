// A host that broadcasts one message per turn of its loop (a timer's tick, a handler per
// arrival) beside one that sends 100 per turn, to 100 and 1,000 clients, without and with the
// endpoint's send coalescing (SetSendCoalescing, 100 us), the ZeroMQ PUB/SUB rows beside them;
// and each delivery's latency one per turn, from the host's SendMessage to the client's
// SocketMSGReceive, without and with coalescing, back to back and one per millisecond.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "endpoint_support.h"
#include "keys.h"
#include "measure.h"
#include "server_process.h"
#include "table.h"
#include "tolvern/tolvern.h"

namespace tolvern::bench {
namespace {

constexpr int32_t kMessageID = 1001;
constexpr std::chrono::microseconds kCoalescing{100};

struct TurnsRun {
  double deliveriesPerSecond = 0;
  std::vector<double> latenciesUs;  // one client of each reader, every message
};

/// One broadcast per tick of the host's timer until `left` have gone.
struct Paced {
  Timer timer;
  int64_t left = 0;
};

/// `count` broadcasts of 64 B, `perTurn` per turn of the host's loop, to `clients` clients
/// read by two threads, the endpoint's writes waiting up to `coalescing`. With `timed`, each
/// text starts with its send time and the first client of each reader notes its latency. With
/// `paced`, one broadcast per millisecond (a timer's tick) instead of back to back.
TurnsRun RunTurns(int clients, int perTurn, int64_t count, std::chrono::microseconds coalescing,
                  bool timed, bool paced = false) {
  std::atomic<int> accepted{0};
  ServerHost host([&](CServerSocket& server) {
    server.SetSendCoalescing(coalescing);
    server.SocketAccept = [a = &accepted](const std::string&, int16_t, const std::string&) {
      ++*a;
    };
  });
  std::mutex mutex;
  TurnsRun run;
  const auto make = [] {
    char head[32];
    const long long now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    std::snprintf(head, sizeof head, "%020lld", now);
    return std::string(head) + std::string(64 - 20, 't');
  };
  std::vector<std::vector<double>> latencies(2);
  const auto pacing = std::make_shared<Paced>();
  run.deliveriesPerSecond = MeasureBroadcast(
      std::vector<int>(static_cast<std::size_t>(clients), host.Port()), count,
      [&] { return accepted.load() == clients; },
      [&] {
        if (!paced) {
          SendBroadcasts(host, kMessageID, std::string(64, 'b'), count, perTurn,
                         timed ? std::function<std::string()>(make) : nullptr);
          return;
        }
        host.Post([state = pacing, count, &make](CServerSocket& server) {
          state->left = count;
          state->timer = EventLoop::Current().Every(std::chrono::milliseconds(1),
                                                    [s = state.get(), &server, &make] {
                                                      if (s->left-- > 0)
                                                        server.SendMessage(kMessageID, make());
                                                      if (s->left <= 0) s->timer.Stop();
                                                    });
        });
      },
      nullptr, 2,
      timed ? OnBroadcast([&](std::size_t reader, std::size_t client, const CMessage& m) {
        if (client != 0) return;
        const long long sent = std::atoll(m.Message().substr(0, 20).c_str());
        const long long now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                .count();
        latencies[reader].push_back(static_cast<double>(now - sent) / 1000.0);
      })
            : OnBroadcast());
  host.Stop();  // the timer stopped itself at its last tick; it goes after the host's thread
  const std::lock_guard<std::mutex> lock(mutex);
  for (auto& list : latencies)
    run.latenciesUs.insert(run.latenciesUs.end(), list.begin(), list.end());
  return run;
}

void Turns(Table& table) {
  const char* section = "Broadcast per turn";
  const std::string zmq[] = {keys::kZmqPubSub100, keys::kZmqPubSub1000};
  const int runs = CurrentSettings().runs;
  int which = 0;
  for (const int clients : {100, 1000}) {
    const std::string to = " to " + WithThousands(clients) + " clients";
    // One per turn, then 100 per turn, without and with coalescing, in turns within each run.
    const int64_t one = Scaled(clients == 100 ? 20000 : 3000, 20);
    const int64_t hundred = Scaled(clients == 100 ? 20000 : 2000, 100);
    std::vector<double> plain1, coalesced1, plain100, coalesced100;
    for (int r = -1; r < runs; ++r) {
      const double a =
          RunTurns(clients, 1, one, std::chrono::microseconds(0), false).deliveriesPerSecond;
      const double b = RunTurns(clients, 1, one, kCoalescing, false).deliveriesPerSecond;
      const double c =
          RunTurns(clients, 100, hundred, std::chrono::microseconds(0), false).deliveriesPerSecond;
      const double d = RunTurns(clients, 100, hundred, kCoalescing, false).deliveriesPerSecond;
      if (r < 0) continue;
      plain1.push_back(a);
      coalesced1.push_back(b);
      plain100.push_back(c);
      coalesced100.push_back(d);
    }
    const std::string key = "turns.broadcast" + std::to_string(clients);
    table.Add({section, key + ".one", "Broadcast 64 B" + to + ", 1 per turn, 2 reading threads",
               Median(plain1), "deliveries/s", Better::kHigher, zmq[which]});
    table.Add({section, key + ".one.coalesced",
               "Broadcast 64 B" + to + ", 1 per turn, coalescing 100 us, 2 reading threads",
               Median(coalesced1), "deliveries/s", Better::kHigher, zmq[which], 0.5});
    table.Add({section, key + ".hundred",
               "Broadcast 64 B" + to + ", 100 per turn, 2 reading threads", Median(plain100),
               "deliveries/s", Better::kHigher, zmq[which]});
    table.Add({section, key + ".hundred.coalesced",
               "Broadcast 64 B" + to + ", 100 per turn, coalescing 100 us, 2 reading threads",
               Median(coalesced100), "deliveries/s", Better::kHigher, key + ".hundred"});
    ++which;
  }
  // Latency, one per turn to 100 clients at a pace the readers keep up with.
  std::vector<double> medians[2], p99s[2];
  for (int r = -1; r < runs; ++r) {
    for (int k = 0; k < 2; ++k) {
      const TurnsRun run = RunTurns(100, 1, Scaled(5000, 20),
                                    k == 0 ? std::chrono::microseconds(0) : kCoalescing, true);
      if (r < 0) continue;
      medians[k].push_back(Median(run.latenciesUs));
      p99s[k].push_back(Percentile(run.latenciesUs, 0.99));
    }
  }
  const std::string shape = "to 100 clients, 1 per turn";
  table.Add({section, "turns.latency.median", "Broadcast latency " + shape + ", median",
             Median(medians[0]), "us", Better::kLower});
  table.Add({section, "turns.latency.p99", "Broadcast latency " + shape + ", p99", Median(p99s[0]),
             "us", Better::kLower});
  table.Add({section, "turns.latency.coalesced.median",
             "Broadcast latency " + shape + ", coalescing 100 us, median", Median(medians[1]), "us",
             Better::kLower, "turns.latency.median"});
  table.Add({section, "turns.latency.coalesced.p99",
             "Broadcast latency " + shape + ", coalescing 100 us, p99", Median(p99s[1]), "us",
             Better::kLower, "turns.latency.p99"});
  table.Add({section, "turns.latency.added", "Broadcast latency added by coalescing 100 us, median",
             Median(medians[1]) - Median(medians[0]), "us", Better::kLower});
  // The same at one broadcast per millisecond, a pace the loop keeps up with.
  std::vector<double> pacedMedians[2], pacedP99s[2];
  for (int r = -1; r < runs; ++r) {
    for (int k = 0; k < 2; ++k) {
      const TurnsRun run =
          RunTurns(100, 1, Scaled(2000, 20), k == 0 ? std::chrono::microseconds(0) : kCoalescing,
                   true, true);
      if (r < 0) continue;
      pacedMedians[k].push_back(Median(run.latenciesUs));
      pacedP99s[k].push_back(Percentile(run.latenciesUs, 0.99));
    }
  }
  const std::string pacedShape = "to 100 clients, 1 per ms";
  table.Add({section, "turns.paced.median", "Broadcast latency " + pacedShape + ", median",
             Median(pacedMedians[0]), "us", Better::kLower});
  table.Add({section, "turns.paced.p99", "Broadcast latency " + pacedShape + ", p99",
             Median(pacedP99s[0]), "us", Better::kLower});
  table.Add({section, "turns.paced.coalesced.median",
             "Broadcast latency " + pacedShape + ", coalescing 100 us, median",
             Median(pacedMedians[1]), "us", Better::kLower, "turns.paced.median"});
  table.Add({section, "turns.paced.coalesced.p99",
             "Broadcast latency " + pacedShape + ", coalescing 100 us, p99", Median(pacedP99s[1]),
             "us", Better::kLower, "turns.paced.p99"});
  table.Add({section, "turns.paced.added",
             "Broadcast latency added by coalescing 100 us, 1 per ms, median",
             Median(pacedMedians[1]) - Median(pacedMedians[0]), "us", Better::kLower});
}

}  // namespace

TOLVERN_BENCH_ROW(425, "turns.broadcast", Turns);

}  // namespace tolvern::bench
