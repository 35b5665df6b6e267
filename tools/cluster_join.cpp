// `serve --redis` and `clients` over tolvern::cluster, or, in a tool built without it
// (TOLVERN_TOOL_CLUSTER unset), their refusal as bad input.
#include "cluster_join.h"

#if TOLVERN_TOOL_CLUSTER

#include <cstdlib>
#include <utility>
#include <vector>

#include "commands.h"
#include "system.h"
#include "tolvern/cluster.h"
#include "tolvern/event_loop.h"

namespace tolvern::tool {
namespace {

using namespace std::chrono_literals;

constexpr auto kListLimit = 10s;  // for the listing's reply once Redis is reached
constexpr auto kLeaveLimit = 2s;  // for Redis to remove a leaving hub's entries

/// `url`, refused as bad input when it does not parse (the password is never shown), with the
/// password of TOLVERN_REDIS_PASSWORD put in when the URL has none: a password on the command
/// line shows in the system's process list, one in the environment does not.
std::string RedisUrlOf(const std::string& option, const std::string& url) {
  cluster::RedisUrl parsed;
  try {
    parsed = cluster::RedisUrl::Parse(url);
  } catch (const Error& e) {
    throw InputError(option + ": " + e.Description());
  }
  const char* password = std::getenv("TOLVERN_REDIS_PASSWORD");
  const std::size_t scheme = url.find("://");
  if (!parsed.password.empty() || password == nullptr || *password == 0 ||
      scheme == std::string::npos || url.find('@') != std::string::npos)
    return url;
  std::string encoded;
  static const char digits[] = "0123456789ABCDEF";
  for (const char c : std::string(password)) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= 'a' && byte <= 'z')) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += digits[byte >> 4];
      encoded += digits[byte & 0xF];
    }
  }
  return url.substr(0, scheme + 3) + ":" + encoded + "@" + url.substr(scheme + 3);
}

void CheckClusterName(const std::string& name) {
  if (!cluster::ValidClusterName(name))
    throw InputError("--cluster " + name + ": a cluster name is 1 to 64 of A-Z a-z 0-9 . _ -");
}

class Joined : public ClusterJoin {
 public:
  Joined(const std::shared_ptr<CServerSocket>& server, const std::string& url,
         const std::string& clusterName, const std::string& hub, Events& events)
      : relay_(server, url, clusterName, hub) {
    relay_.StateChange = [&events, hub, clusterName](bool up, const std::string& reason) {
      events.Cluster(up ? "up" : "down", hub, clusterName, reason);
    };
  }
  ~Joined() override {
    // Leaves cleanly, waiting a moment for Redis to remove the hub's entries (they would
    // otherwise stay listed until they expire).
    bool left = false;
    relay_.Leave([&left](bool) { left = true; });
    // Serve ends on an interrupt, which RunUntil would take as the end of this wait too.
    const auto deadline = Clock::now() + kLeaveLimit;
    while (!left && Clock::now() < deadline) EventLoop::Current().RunOne(10ms);
  }
  Joined(const Joined&) = delete;
  Joined& operator=(const Joined&) = delete;

  void PrintStats(Events& events) override {
    const cluster::ClusterRelayStatistics s = relay_.GetStatistics();
    const auto n = [](uint64_t value) { return static_cast<int64_t>(value); };
    events.ClusterStats(s.up, {{"clients", n(s.clients)},
                               {"broadcastsSent", n(s.broadcastsSent)},
                               {"messagesSent", n(s.messagesSent)},
                               {"sendsDropped", n(s.sendsDropped)},
                               {"targetsUnknown", n(s.targetsUnknown)},
                               {"targetsAmbiguous", n(s.targetsAmbiguous)},
                               {"unheard", n(s.unheard)},
                               {"broadcastsIn", n(s.broadcastsIn)},
                               {"deliveries", n(s.deliveries)},
                               {"messagesIn", n(s.messagesIn)},
                               {"undeliverable", n(s.undeliverable)},
                               {"refused", n(s.refused)},
                               {"missed", n(s.missed)},
                               {"linkLost", n(s.linkLost)}});
  }

 private:
  cluster::ClusterRelay relay_;
};

void CheckHubName(const std::string& hub) {
  if (!cluster::ValidHubName(hub))
    throw InputError("--hub " + hub +
                     ": a hub name is 1 to 200 printable ASCII characters without spaces");
}

}  // namespace

bool ClusterSupported() {
  return true;
}

void CheckClusterOptions(const CommandLine& line) {
  (void)RedisUrlOf("--redis", line.redis.value_or(""));
  CheckClusterName(line.cluster);
  if (line.hub) CheckHubName(*line.hub);
}

std::unique_ptr<ClusterJoin> JoinCluster(const std::shared_ptr<CServerSocket>& server,
                                         const CommandLine& line, Events& events) {
  const std::string url = RedisUrlOf("--redis", line.redis.value_or(""));
  CheckClusterName(line.cluster);
  std::string hub = line.hub.value_or("");
  if (hub.empty()) {
    // Unique in the cluster as long as each machine runs one hub per port.
    const std::string computer = os::ComputerName();
    hub =
        (computer.empty() ? server->GetServerAddress() : computer) + ":" + server->GetServerPort();
  }
  CheckHubName(hub);
  events.Cluster("joining", hub, line.cluster, cluster::MaskRedisUrl(url));
  return std::make_unique<Joined>(server, url, line.cluster, hub, events);
}

int Clients(const CommandLine& line, Events& events) {
  const std::string url = RedisUrlOf("the Redis URL", line.args.at(0));
  CheckClusterName(line.cluster);
  cluster::RedisLinkOptions options;
  options.connectTimeout = line.connectTimeout;
  cluster::RedisLink link(url, options);
  const Waited reached =
      RunUntil([&] { return link.CommandsReady(); }, Clock::now() + line.connectTimeout);
  if (reached == Waited::kInterrupted) return exitcode::kOk;
  if (reached == Waited::kTimedOut)
    throw Failure(exitcode::kFailure,
                  "no connection to Redis at " + link.Url() +
                      " within the "
                      "connect timeout" +
                      (link.LastError().empty() ? "" : ": " + link.LastError()));
  bool done = false;
  bool ok = false;
  std::vector<cluster::ClusterClient> clients;
  cluster::ListClusterClients(link, line.cluster,
                              [&](bool listed, const std::vector<cluster::ClusterClient>& all) {
                                done = true;
                                ok = listed;
                                clients = all;
                              });
  const Waited waited = RunUntil([&] { return done; }, Clock::now() + kListLimit);
  if (waited == Waited::kInterrupted) return exitcode::kOk;
  if (waited == Waited::kTimedOut || !ok)
    throw Failure(exitcode::kFailure,
                  "Redis at " + link.Url() + " did not list the clients" +
                      (link.LastError().empty() ? "" : ": " + link.LastError()));
  for (const cluster::ClusterClient& client : clients)
    events.ClusterClient(client.clientId, client.hub);
  return exitcode::kOk;
}

}  // namespace tolvern::tool

#else  // built without the cluster library

namespace tolvern::tool {
namespace {

[[noreturn]] void Refuse(const std::string& what) {
  throw InputError(what +
                   ": this tolvern was built without cluster support (hiredis was not found "
                   "when it was built)");
}

}  // namespace

bool ClusterSupported() {
  return false;
}

void CheckClusterOptions(const CommandLine&) {
  Refuse("--redis");
}

std::unique_ptr<ClusterJoin> JoinCluster(const std::shared_ptr<CServerSocket>&, const CommandLine&,
                                         Events&) {
  Refuse("--redis");
}

int Clients(const CommandLine&, Events&) {
  Refuse("tolvern clients");
}

}  // namespace tolvern::tool

#endif
