// The figures of the hubs' faults with the library's default options, measured over loopback: a
// program of its own (bench/cluster_faults.cmake), since it waits through real partitions.
//
//   tolvern_cluster_faults [--partition S] [--mode pubsub|streams|both] [--no-memory]
//
// Two hubs (server endpoints with a ClusterRelay each) on this thread, a and b, b's links to
// Redis through a proxy that falls silent for S seconds (default 15) and resumes. A client on
// each hub broadcasts one message every 50 ms throughout. Printed: when b found the partition,
// when it was up again and its client received again after the heal, and whether every message
// is accounted for: received in order once, or counted as missed at the receiving hub, or as
// dropped at the sending hub. Then what forged payloads make a hub hold: 5,000 unique sender
// names of 65 KB, 5,000 unique valid names, 3,000 membership events with 60 KB IDs.
// Exit 0 when every figure meets its bar, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/payload.h"
#include "cluster/redis_link.h"
#include "support/ports.h"
#include "support/process_stats.h"
#include "support/pump.h"
#include "support/recording_client.h"
#include "support/redis_server.h"
#include "support/silent_proxy.h"
#include "tolvern/cluster.h"
#include "tolvern/tolvern.h"

using namespace std::chrono_literals;
using namespace tolvern;
using namespace tolvern::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t kFromA = 1001;
constexpr int32_t kFromB = 1002;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

bool failed = false;

void Figure(const char* what, double value, const char* unit, double bar, bool below = true) {
  const bool ok = below ? value < bar : value >= bar;
  if (!ok) failed = true;
  std::printf("  %-64s %10.3f %-3s (bar: %s %g) %s\n", what, value, unit, below ? "<" : ">=", bar,
              ok ? "ok" : "MISSED");
}

void Check(const char* what, bool ok) {
  if (!ok) failed = true;
  std::printf("  %-64s %s\n", what, ok ? "yes" : "NO");
}

struct LocalHub {
  LocalHub(const std::string& url, const std::string& name, bool streams) {
    port = StartOnFreePort([&](int p) { server->Listen("127.0.0.1", p); });
    server->SocketMSGQueued = [this] { server->RaiseMessages(); };
    cluster::HubOptions options;  // the defaults, but for the mode
    options.streams = streams;
    relay = std::make_unique<cluster::ClusterRelay>(server, url, "faults", name, options);
    relay->StateChange = [this](bool up, const std::string&) {
      (up ? lastUp : lastDown) = Clock::now();
    };
  }
  std::shared_ptr<CServerSocket> server = CServerSocket::Create();
  int port = 0;
  std::unique_ptr<cluster::ClusterRelay> relay;
  Clock::time_point lastUp, lastDown;
};

/// Numbers of the messages `client` received under `id`, in order.
std::vector<int> Numbers(const RecordingClient& client, int32_t id) {
  std::vector<int> out;
  for (const std::string& text : client.Texts(id)) out.push_back(std::atoi(text.c_str()));
  return out;
}

bool InOrderOnce(const std::vector<int>& numbers) {
  for (std::size_t i = 1; i < numbers.size(); ++i)
    if (numbers[i] <= numbers[i - 1]) return false;
  return true;
}

void Partition(RedisServer& redis, bool streams, std::chrono::seconds length) {
  std::printf("%s, a %lld s silent partition of hub b from Redis:\n",
              streams ? "Streams mode" : "Publish/subscribe",
              static_cast<long long>(length.count()));
  SilentProxy proxy(redis.Port());
  const std::string suffix = streams ? "-streams" : "-pubsub";
  LocalHub a(redis.Url(), "a" + suffix, streams), b(proxy.RedisUrl(), "b" + suffix, streams);
  RecordingClient a1, b1;
  if (!a1.ConnectTo(a.port) || !b1.ConnectTo(b.port) ||
      !PumpUntil([&] { return a.relay->Up() && b.relay->Up(); }, 20s) ||
      !PumpUntil([&] { return a.relay->GetHub().HubsOf(b1.socket->GetClientID()).size() == 1; },
                 20s)) {
    std::printf("  the hubs did not come up\n");
    failed = true;
    return;
  }
  int sentA = 0, sentB = 0;
  Timer sending = EventLoop::Current().Every(50ms, [&] {
    a1.socket->SendMessage(kFromA, std::to_string(sentA++), true);
    b1.socket->SendMessage(kFromB, std::to_string(sentB++), true);
  });
  PumpUntil([] { return false; }, 2s);

  const auto silenced = Clock::now();
  proxy.Silence();
  PumpUntil([&] { return !b.relay->Up(); }, 30s);
  const double found = Seconds(b.lastDown - silenced);
  PumpUntil([] { return false; },
            length - std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - silenced));
  const int sentBeforeHeal = sentA;
  const std::size_t beforeHeal = b1.Texts(kFromA).size();
  const auto healed = Clock::now();
  proxy.Resume();
  PumpUntil([&] { return b1.Texts(kFromA).size() > beforeHeal; }, 30s);
  const double receivedAgain = Seconds(Clock::now() - healed);
  PumpUntil(
      [&] {
        for (int n : Numbers(b1, kFromA))
          if (n >= sentBeforeHeal) return true;
        return false;
      },
      30s);
  const double receivingNew = Seconds(Clock::now() - healed);
  PumpUntil([&] { return b.relay->Up(); }, 30s);
  const double upAgain = Seconds(b.lastUp - healed);
  PumpUntil([] { return false; }, 2s);
  sending.Stop();
  // Everything settles: the last messages cross, the heartbeats' reports come (every 5 s).
  PumpUntil([] { return false; }, 7s);

  const auto statsA = a.relay->GetStatistics(), statsB = b.relay->GetStatistics();
  const std::vector<int> atB = Numbers(b1, kFromA), atA = Numbers(a1, kFromB);
  Figure("b found the partition after (s)", found, "s", 5);
  Figure("b up again after the heal (s)", upAgain, "s", 2);
  Figure("b's client received again after the heal (s)", receivedAgain, "s", 2);
  Figure("b's client received a message sent after the heal, after (s)", receivingNew, "s", 2);
  std::printf(
      "  a sent %d broadcasts (Redis took %llu, dropped %llu); b's client got %zu, b "
      "counted %llu missed\n",
      sentA, static_cast<unsigned long long>(statsA.broadcastsSent),
      static_cast<unsigned long long>(statsA.sendsDropped), atB.size(),
      static_cast<unsigned long long>(statsB.missed));
  std::printf(
      "  b sent %d broadcasts (Redis took %llu, dropped %llu); a's client got %zu, a "
      "counted %llu missed\n",
      sentB, static_cast<unsigned long long>(statsB.broadcastsSent),
      static_cast<unsigned long long>(statsB.sendsDropped), atA.size(),
      static_cast<unsigned long long>(statsA.missed));
  Check("b's client got a's broadcasts in order, each once", InOrderOnce(atB));
  if (streams)
    Check("b's client got every broadcast of a, also those sent during the partition",
          atB.size() == static_cast<std::size_t>(sentA));
  else
    Check("every broadcast of a is at b's client or counted missed at b",
          atB.size() + statsB.missed == static_cast<std::size_t>(sentA));
  Check("every broadcast of b is counted as taken by Redis or as dropped at b",
        statsB.broadcastsSent + statsB.sendsDropped == static_cast<uint64_t>(sentB));
  Check("every broadcast Redis took from b reached a's client, in order, once",
        atA.size() == statsB.broadcastsSent && InOrderOnce(atA));
}

void Forged(RedisServer& redis) {
  std::printf("Forged payloads at one hub (publish/subscribe, no secret):\n");
  LocalHub b(redis.Url(), "b", false);
  cluster::RedisLink forger(redis.Url());
  if (!PumpUntil([&] { return b.relay->Up() && forger.Up(); }, 20s)) {
    failed = true;
    return;
  }
  const auto stats = [&] { return b.relay->GetHub().GetStatistics(); };
  struct Round {
    const char* what;
    int count;
    std::function<std::string(int)> payload;
    std::string channel;
  };
  cluster::RelayMessage m;
  m.broadcast = true;
  m.messageId = 1001;
  m.epoch = 1;
  m.sequence = 1;
  const std::vector<Round> rounds = {
      {"5,000 broadcasts under unique 65 KB sender names", 5000,
       [m](int i) mutable {
         m.hub = std::to_string(i) + std::string(65000, 'h');
         return cluster::EncodePayload(m);
       },
       "tolvern:faults:broadcast"},
      {"5,000 broadcasts under unique valid sender names", 5000,
       [m](int i) mutable {
         m.hub = "forged-" + std::to_string(i) + std::string(150, 'h');
         return cluster::EncodePayload(m);
       },
       "tolvern:faults:broadcast"},
      {"3,000 membership events with unique 60 KB client IDs", 3000,
       [m](int i) mutable {
         m.hub = "a";
         m.broadcast = false;
         m.text = "+";
         m.toClient = std::to_string(i) + std::string(60000, 'c');
         return cluster::EncodePayload(m, cluster::PayloadKind::Member);
       },
       "tolvern:faults:members"},
  };
  for (const Round& round : rounds) {
    const auto before = stats();
    const int64_t rss = ResidentBytes();
    // In batches, each taken before the next goes: Redis closes a subscriber that falls 32 MB
    // behind, and every payload is to reach the hub.
    const auto handled = [&] {
      const auto now = stats();
      return now.undecodable + now.unknownSenders - before.undecodable - before.unknownSenders;
    };
    for (int i = 0; i < round.count; ++i) {
      forger.Publish(round.channel, round.payload(i));
      if (i % 50 == 49 || i + 1 == round.count)
        PumpUntil([&] { return handled() >= static_cast<uint64_t>(i + 1); }, 10s);
    }
    Check("  every one of them reached the hub", handled() == static_cast<uint64_t>(round.count));
    PumpUntil([] { return false; }, 1s);
    const double grown = static_cast<double>(ResidentBytes() - rss) / (1 << 20);
    Figure(round.what, grown, "MiB", 16);
  }
  const auto after = stats();
  std::printf("  b: undecodable %llu, from senders not in the listing %llu, peers %llu\n",
              static_cast<unsigned long long>(after.undecodable),
              static_cast<unsigned long long>(after.unknownSenders),
              static_cast<unsigned long long>(after.peers));
}

}  // namespace

int main(int argc, char** argv) {
  std::chrono::seconds length(15);
  std::string mode = "both";
  bool memory = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--partition" && i + 1 < argc)
      length = std::chrono::seconds(std::atoi(argv[++i]));
    else if (arg == "--mode" && i + 1 < argc)
      mode = argv[++i];
    else if (arg == "--no-memory")
      memory = false;
    else {
      std::fprintf(stderr,
                   "usage: tolvern_cluster_faults [--partition S] [--mode pubsub|streams|both] "
                   "[--no-memory]\n");
      return 2;
    }
  }
  if (RedisServer::Program().empty()) {
    std::fprintf(stderr, "redis-server is not installed\n");
    return 2;
  }
  RedisServer redis;
  if (mode != "streams") Partition(redis, false, length);
  if (mode != "pubsub") Partition(redis, true, length);
  if (memory) Forged(redis);
  std::printf(failed ? "Some figures missed their bars.\n" : "Every figure met its bar.\n");
  return failed ? 1 : 0;
}
