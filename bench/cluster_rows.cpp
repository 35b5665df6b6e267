// Hubs joined through Redis (a redis-server this program starts on a free loopback port): a
// broadcast to 1,000 clients spread over three hubs beside the same on one hub, and a targeted
// send that crosses hubs beside one that stays on its hub. Each hub is a server endpoint on a
// thread of its own with its own EventLoop and ClusterRelay, as separate hosts would be.
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_support.h"
#include "measure.h"
#include "support/redis_server.h"
#include "table.h"
#include "tolvern/cluster.h"
#include "tolvern/tolvern.h"

namespace tolvern::bench {
namespace {

constexpr int32_t kBroadcastID = 1001;
constexpr int32_t kAskID = 1002;   // a client asks its hub's host to send to a client ID
constexpr int32_t kSentID = 1003;  // what the host sends
constexpr std::size_t kPayload = 64;

/// One hub: a server endpoint served on its own thread, joined to the cluster when `url` is not
/// empty. Its host answers kAskID ("TARGET PAYLOAD") with SendMessage(kSentID, PAYLOAD, TARGET).
class BenchHub {
 public:
  BenchHub(const std::string& url, const std::string& name)
      : host_([this, url, name](CServerSocket& server) {
          server.SocketAccept = [this](const std::string&, int16_t, const std::string&) {
            ++accepted;
          };
          server.SocketMSGReceive = [&server](const std::shared_ptr<CMessage>& m) {
            if (m->MessageID() != kAskID) return;
            const std::string& text = m->Message();
            const std::size_t space = text.find(' ');
            server.SendMessage(kSentID, text.substr(space + 1), text.substr(0, space));
          };
          if (url.empty()) return;
          cluster::HubOptions options;
          options.link.backoffMin = std::chrono::milliseconds(20);
          relay_ = std::make_unique<cluster::ClusterRelay>(server.shared_from_this(), url, "bench",
                                                           name, options);
          relay_->StateChange = [this](bool up, const std::string&) { this->up = up; };
        }) {}
  ~BenchHub() {
    // The relay belongs to the hub's thread: it goes there.
    std::promise<void> gone;
    host_.Post([this, &gone](CServerSocket&) {
      relay_.reset();
      gone.set_value();
    });
    gone.get_future().wait();
    host_.Stop();
  }
  BenchHub(const BenchHub&) = delete;
  BenchHub& operator=(const BenchHub&) = delete;

  int Port() const { return host_.Port(); }
  ServerHost& Host() { return host_; }

  std::atomic<int> accepted{0};
  std::atomic<bool> up{false};

 private:
  std::unique_ptr<cluster::ClusterRelay> relay_;  // used on the hub's thread only
  ServerHost host_;
};

/// `count` hubs named `prefix` and a number, joined through `url` unless it is empty, up. Each
/// set of hubs takes names of its own: a name a hub held just before is refused until it expires.
std::vector<std::unique_ptr<BenchHub>> StartHubs(const std::string& url, int count,
                                                 const std::string& prefix) {
  std::vector<std::unique_ptr<BenchHub>> hubs;
  for (int i = 0; i < count; ++i)
    hubs.push_back(std::make_unique<BenchHub>(url, prefix + std::to_string(i)));
  if (!url.empty())
    PumpUntil([&] {
      for (const auto& hub : hubs)
        if (!hub->up) return false;
      return true;
    });
  return hubs;
}

/// Deliveries per second of `count` broadcasts of 64 bytes from the first hub's host to
/// `clients` clients spread evenly over `hubs`, read as the endpoint row reads them.
double BroadcastRun(std::vector<std::unique_ptr<BenchHub>>& hubs, int clients, int64_t count) {
  std::vector<int> ports;
  std::vector<int> expected;  // accepts each hub is to see
  for (const auto& hub : hubs) expected.push_back(hub->accepted.load());
  for (int c = 0; c < clients; ++c) {
    const std::size_t hub = static_cast<std::size_t>(c) % hubs.size();
    ports.push_back(hubs[hub]->Port());
    ++expected[hub];
  }
  std::optional<Clock::time_point> allAccepted;
  auto ready = [&] {
    if (!allAccepted) {
      for (std::size_t h = 0; h < hubs.size(); ++h)
        if (hubs[h]->accepted.load() < expected[h]) return false;
      allAccepted = Clock::now();
    }
    // The hubs announce their new clients to Redis: let that settle so that it does not share
    // Redis with the first broadcasts.
    return hubs.size() == 1 || Clock::now() - *allAccepted > std::chrono::milliseconds(200);
  };
  return MeasureBroadcast(ports, count, ready, [&] {
    SendBroadcasts(hubs.front()->Host(), kBroadcastID, std::string(kPayload, 'b'), count);
  });
}

/// A client of this thread that answers every kSentID with a kAskID for `peer`, so two of them
/// play ping-pong through their hubs' hosts.
struct Player {
  std::shared_ptr<CClientSocket> socket;
  std::string peer;
  int64_t got = 0;
  bool answers = false;
};

void Play(Player& player, const std::string& payload) {
  player.socket->SocketMSGReceive = [&player, payload](const std::shared_ptr<CMessage>& m) {
    if (m->MessageID() != kSentID) return;
    ++player.got;
    if (player.answers) player.socket->SendMessage(kAskID, player.peer + " " + payload);
  };
}

void Cluster(Table& table) {
  if (test::RedisServer::Program().empty()) {
    table.Skip("Cluster", "hubs joined through Redis", "redis-server is not installed");
    return;
  }
  test::RedisServer redis;
  const int clients = 1000;
  const int64_t count = Scaled(2000, 20);
  {
    auto one = StartHubs("", 1, "alone");
    auto three = StartHubs(redis.Url(), 3, "broadcast");
    table.Add({"Cluster", "cluster.broadcast1000.onehub",
               "Broadcast 64 B to 1,000 clients, one hub alongside",
               MedianOfRuns([&] { return BroadcastRun(one, clients, count); }), "deliveries/s",
               Better::kHigher});
    table.Add({"Cluster", "cluster.broadcast1000.threehubs",
               "Broadcast 64 B to 1,000 clients over three hubs",
               MedianOfRuns([&] { return BroadcastRun(three, clients, count); }), "deliveries/s",
               Better::kHigher, "cluster.broadcast1000.onehub"});
  }

  // Targeted sends: a client asks its hub's host to send 64 B to another client, which asks
  // its own hub's host to send them back: a round trip of two targeted sends, both on one hub
  // or both crossing between two.
  auto hubs = StartHubs(redis.Url(), 2, "targeted");
  const std::string payload(kPayload, 'p');
  auto connect = [](BenchHub& hub) { return ConnectClients(hub.Port(), 1).front(); };
  Player here, nearby, far;
  here.socket = connect(*hubs[0]);
  nearby.socket = connect(*hubs[0]);
  far.socket = connect(*hubs[1]);
  here.peer = nearby.socket->GetClientID();
  nearby.peer = far.peer = here.socket->GetClientID();
  nearby.answers = far.answers = true;
  Play(here, payload);
  Play(nearby, payload);
  Play(far, payload);
  PumpUntil([&] { return hubs[0]->accepted == 2 && hubs[1]->accepted == 1; });
  const std::string farId = far.socket->GetClientID();
  auto roundTrip = [&](const std::string& to) {
    return [&here, &payload, to] {
      const int64_t before = here.got;
      here.socket->SendMessage(kAskID, to + " " + payload);
      PumpUntil([&] { return here.got > before; });
    };
  };
  // The far client must be in the first hub's directory before the clock starts.
  roundTrip(farId)();
  const std::vector<Latency> latency =
      MeasureRoundTripsTogether(Scaled(5000, 100), {roundTrip(here.peer), roundTrip(farId)});
  table.Add({"Cluster", "cluster.targeted.samehub.median",
             "targeted send 64 B and back, same hub, median", latency[0].median, "us",
             Better::kLower});
  table.Add({"Cluster", "cluster.targeted.samehub.p99",
             "targeted send 64 B and back, same hub, p99", latency[0].p99, "us", Better::kLower});
  table.Add({"Cluster", "cluster.targeted.crosshub.median",
             "targeted send 64 B and back, across two hubs, median", latency[1].median, "us",
             Better::kLower, "cluster.targeted.samehub.median"});
  table.Add({"Cluster", "cluster.targeted.crosshub.p99",
             "targeted send 64 B and back, across two hubs, p99", latency[1].p99, "us",
             Better::kLower, "cluster.targeted.samehub.p99"});
  table.Add({"Cluster", "cluster.targeted.added.median",
             "added latency of one cross-hub targeted send, median",
             (latency[1].median - latency[0].median) / 2, "us", Better::kLower});
  table.Add({"Cluster", "cluster.targeted.added.p99",
             "added latency of one cross-hub targeted send, p99",
             (latency[1].p99 - latency[0].p99) / 2, "us", Better::kLower});
}

}  // namespace

TOLVERN_BENCH_ROW(500, "cluster", Cluster);

}  // namespace tolvern::bench
