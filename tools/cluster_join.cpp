// `serve --redis` and `clients` over tolvern::cluster, or, in a tool built without it
// (TOLVERN_TOOL_CLUSTER unset), their refusal as bad input.
#include "cluster_join.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

namespace tolvern::tool {
namespace {

class StdinForwarder : public Forwarder {
 public:
  StdinForwarder(std::shared_ptr<CServerSocket> server, Events& events)
      : server_(std::move(server)), events_(events), lines_(std::make_shared<Lines>()) {
    // The reader may block on stdin for ever: it holds only the shared queue, and is left to
    // end with the process. It reads through C's stdio, whose streams lock themselves, not
    // std::cin, which would flush std::cout (its tie) from this thread.
    std::thread([lines = lines_] {
      std::string line;
      char buffer[4096];
      while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
        line += buffer;
        if (line.back() != '\n') continue;  // the rest of a long line follows
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::lock_guard<std::mutex> lock(lines->mutex);
        lines->waiting.push_back(std::move(line));
        line.clear();
      }
    }).detach();
  }

  void Poll() override {
    std::deque<std::string> arrived;
    {
      std::lock_guard<std::mutex> lock(lines_->mutex);
      arrived.swap(lines_->waiting);
    }
    for (const std::string& line : arrived) Forward(line);
  }

 private:
  struct Lines {
    std::mutex mutex;
    std::deque<std::string> waiting;
  };

  void Forward(const std::string& line) {
    if (line.empty()) return;
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    const std::string id =
        second == std::string::npos ? "" : line.substr(first + 1, second - first - 1);
    if (first == 0 || id.empty() || id.size() > 11 ||
        id.find_first_not_of("-0123456789") != std::string::npos ||
        id.find('-', 1) != std::string::npos || id == "-")
      return events_.Warning("--forward: not a line CLIENTID ID TEXT: " + line.substr(0, 80),
                             std::nullopt);
    const std::string client = line.substr(0, first);
    const std::string text = line.substr(second + 1);
    const long long number = std::stoll(id);
    if (number < INT32_MIN || number > INT32_MAX)
      return events_.Warning("--forward: the ID " + id + " is out of range", std::nullopt);
    try {
      server_->SendMessage(static_cast<int32_t>(number), text, client);
    } catch (const Error& e) {
      return events_.Warning("--forward: cannot send to " + client, e);
    }
    events_.Sent(static_cast<int32_t>(number), false, client, 1, text.size(), false);
  }

  std::shared_ptr<CServerSocket> server_;
  Events& events_;
  std::shared_ptr<Lines> lines_;
};

}  // namespace

std::unique_ptr<Forwarder> StartForwarding(const std::shared_ptr<CServerSocket>& server,
                                           Events& events) {
  return std::make_unique<StdinForwarder>(server, events);
}

}  // namespace tolvern::tool

#if TOLVERN_TOOL_CLUSTER

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include "commands.h"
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

/// The cluster's secret: the file's contents (without a final line break) or
/// TOLVERN_CLUSTER_SECRET; "" for none. Never printed.
std::string ClusterSecret(const CommandLine& line) {
  if (line.clusterSecretFile) {
    std::ifstream in(*line.clusterSecretFile, std::ios::binary);
    std::string secret((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    if (!in.is_open() || secret.empty())
      throw InputError("--cluster-secret-file " + *line.clusterSecretFile +
                       ": no secret there (the file is missing, unreadable or empty)");
    return secret;
  }
  const char* secret = std::getenv("TOLVERN_CLUSTER_SECRET");
  return secret == nullptr ? std::string() : std::string(secret);
}

class Joined : public ClusterJoin {
 public:
  Joined(const std::shared_ptr<CServerSocket>& server, const std::string& url,
         const std::string& clusterName, const std::string& hub, cluster::HubOptions options,
         Events& events)
      : relay_(server, url, clusterName, hub, std::move(options)) {
    relay_.StateChange = [this, &events, hub, clusterName](bool up, const std::string& reason) {
      events.Cluster(up ? "up" : "down", hub, clusterName, reason);
      if (up) joined_ = true;
      if (!up && !joined_ && relay_.Refusal() != cluster::HubRefusal::None) refused_ = reason;
    };
    relay_.PeerChange = [&events, hub, clusterName](const std::string& peer, bool present) {
      events.Cluster(present ? "peer-up" : "peer-gone", hub, clusterName,
                     present ? "hub " + peer + " joined the cluster"
                             : "hub " + peer + " left the cluster or expired");
    };
  }
  std::optional<std::string> Refused() const override { return refused_; }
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
    std::vector<std::pair<std::string, int64_t>> counts{{"clients", n(s.clients)},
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
                                                        {"unverified", n(s.unverified)},
                                                        {"linkLost", n(s.linkLost)}};
    // missed by sending hub: "missedFrom:HUB" (hub names may hold any printable character).
    for (const auto& [peer, missed] : s.hub.missedByHub)
      counts.emplace_back("missedFrom:" + peer, n(missed));
    const cluster::RedisLinkStatistics& link = s.link;
    counts.insert(counts.end(), {{"linkCommandsSent", n(link.commandsSent)},
                                 {"linkReplies", n(link.repliesReceived)},
                                 {"linkCommandsDropped", n(link.commandsDropped)},
                                 {"linkCommandsLost", n(link.commandsLost)},
                                 {"linkConnectionsLost", n(link.connectionsLost)},
                                 {"linkAttemptsFailed", n(link.attemptsFailed)},
                                 {"linkTimedOut", n(link.timedOut)},
                                 {"linkProbes", n(link.probesSent)}});
    events.ClusterStats(s.up, counts);
  }

 private:
  cluster::ClusterRelay relay_;
  bool joined_ = false;
  std::optional<std::string> refused_;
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
  (void)ClusterSecret(line);
}

std::unique_ptr<ClusterJoin> JoinCluster(const std::shared_ptr<CServerSocket>& server,
                                         const CommandLine& line, Events& events) {
  const std::string url = RedisUrlOf("--redis", line.redis.value_or(""));
  CheckClusterName(line.cluster);
  std::string hub = line.hub.value_or("");
  // Unique without configuration, also on clones of one machine image.
  if (hub.empty()) hub = cluster::DefaultHubName(std::atoi(server->GetServerPort().c_str()));
  CheckHubName(hub);
  cluster::HubOptions options;
  options.streams = line.redisStreams;
  options.secret = ClusterSecret(line);
  events.Cluster("joining", hub, line.cluster,
                 cluster::MaskRedisUrl(url) + (options.streams ? ", streams" : "") +
                     (options.secret.empty() ? "" : ", signed"));
  return std::make_unique<Joined>(server, url, line.cluster, hub, std::move(options), events);
}

int Clients(const CommandLine& line, Events& events) {
  const std::string url = RedisUrlOf("the Redis URL", line.args.at(0));
  CheckClusterName(line.cluster);
  cluster::RedisLinkOptions options;
  options.connectTimeout = line.connectTimeout;
  cluster::ClusterListing listing(url, line.cluster, options);
  const Waited reached =
      RunUntil([&] { return listing.Ready(); }, Clock::now() + line.connectTimeout);
  if (reached == Waited::kInterrupted) return exitcode::kOk;
  if (reached == Waited::kTimedOut)
    throw Failure(exitcode::kFailure,
                  "no connection to Redis at " + listing.Url() +
                      " within the "
                      "connect timeout" +
                      (listing.LastError().empty() ? "" : ": " + listing.LastError()));
  bool done = false;
  bool ok = false;
  std::vector<cluster::ClusterClient> clients;
  listing.List([&](bool listed, const std::vector<cluster::ClusterClient>& all) {
    done = true;
    ok = listed;
    clients = all;
  });
  const Waited waited = RunUntil([&] { return done; }, Clock::now() + kListLimit);
  if (waited == Waited::kInterrupted) return exitcode::kOk;
  if (waited == Waited::kTimedOut || !ok)
    throw Failure(exitcode::kFailure,
                  "Redis at " + listing.Url() + " did not list the clients" +
                      (listing.LastError().empty() ? "" : ": " + listing.LastError()));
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
