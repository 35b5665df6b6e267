// Hub: membership of a cluster (announced with a heartbeat, listed through a script) and the
// cluster's channels for relayed messages.
#include "tolvern/cluster/hub.h"

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tolvern/error.h"
#include "tolvern/event_loop.h"

namespace tolvern::cluster {
namespace {

constexpr std::size_t kFieldsPerHset = 1000;

// Lists the live hubs' clients as hub, {client ID, hub, ...}, ...; drops hubs whose entry has
// expired from the set. Atomic, so a hub announcing itself meanwhile is never pruned.
constexpr const char* kListScript = R"lua(
local out = {}
for _, hub in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  if redis.call('EXISTS', ARGV[1] .. 'hub:' .. hub) == 1 then
    out[#out + 1] = hub
    out[#out + 1] = redis.call('HGETALL', ARGV[1] .. 'clients:' .. hub)
  else
    redis.call('SREM', KEYS[1], hub)
  end
end
return out
)lua";

std::string Prefix(const std::string& cluster) {
  return "tolvern:" + cluster + ":";
}

// Keys belong to a database, channels to the whole server: a cluster on another database has
// channels of its own ("@" is not part of any cluster name, so no two prefixes are alike).
std::string ChannelPrefix(const std::string& cluster, int db) {
  return db == 0 ? Prefix(cluster) : "tolvern:" + cluster + "@" + std::to_string(db) + ":";
}

[[noreturn]] void Refuse(const std::string& what) {
  throw Error(errc::kInvalidCall, "Hub", what);
}

void CheckCluster(const std::string& cluster) {
  if (!ValidClusterName(cluster))
    Refuse("Invalid cluster name \"" + cluster + "\": use 1 to 64 of A-Z a-z 0-9 . _ -");
}

void CheckHub(const std::string& hub) {
  if (!ValidHubName(hub))
    Refuse("Invalid hub name: use 1 to 200 printable ASCII characters without spaces");
}

std::string Hex(uint64_t value) {
  static const char digits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[i] = digits[value & 0xF];
  return out;
}

uint64_t NewEpoch() {
  std::random_device device;
  std::mt19937_64 mix(
      (static_cast<uint64_t>(device()) << 32) ^ device() ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  uint64_t epoch = 0;
  while (epoch == 0) epoch = mix();
  return epoch;
}

}  // namespace

bool ValidClusterName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

bool ValidHubName(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 127; });
}

void ListClusterClients(
    RedisLink& link, const std::string& cluster,
    std::function<void(bool ok, const std::vector<ClusterClient>& clients)> done) {
  CheckCluster(cluster);
  const std::string prefix = Prefix(cluster);
  link.Command({"EVAL", kListScript, "1", prefix + "hubs", prefix},
               [done = std::move(done)](const RedisReply& reply) {
                 std::vector<ClusterClient> clients;
                 if (reply.type != RedisReply::Type::Array) {
                   if (done) done(false, clients);
                   return;
                 }
                 for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
                   const std::string& hub = reply.elements[i].text;
                   const auto& fields = reply.elements[i + 1].elements;
                   for (std::size_t f = 0; f + 1 < fields.size(); f += 2)
                     clients.push_back({fields[f].text, hub});
                 }
                 std::sort(clients.begin(), clients.end(), [](const auto& a, const auto& b) {
                   return a.hub != b.hub ? a.hub < b.hub : a.clientId < b.clientId;
                 });
                 if (done) done(true, clients);
               });
}

struct Hub::Impl : std::enable_shared_from_this<Impl> {
  /// What a receiver knows of one sender's stream to one channel.
  struct Stream {
    uint64_t epoch = 0;
    uint64_t last = 0;
  };

  Impl(Hub* hub, std::string cluster, std::string name, int db, HubOptions options)
      : hub(hub),
        cluster(std::move(cluster)),
        name(std::move(name)),
        options(options),
        epoch(NewEpoch()),
        prefix(Prefix(this->cluster)),
        hubsKey(prefix + "hubs"),
        hubKey(prefix + "hub:" + this->name),
        clientsKey(prefix + "clients:" + this->name),
        channelPrefix(ChannelPrefix(this->cluster, db)),
        broadcastChannel(channelPrefix + "broadcast"),
        directChannel(channelPrefix + "to:" + this->name) {
    if (this->options.expiry < std::chrono::milliseconds(100))
      this->options.expiry = std::chrono::milliseconds(100);
    if (this->options.heartbeat <= std::chrono::milliseconds(0) ||
        this->options.heartbeat >= this->options.expiry)
      this->options.heartbeat = this->options.expiry / 3;
  }

  void Start(const std::string& url) {
    link = std::make_unique<RedisLink>(url, options.link);
    std::weak_ptr<Impl> weak = shared_from_this();
    link->StateChange = [weak](bool up, const std::string& reason) {
      auto self = weak.lock();
      if (!self) return;
      if (up) self->Announce();
      if (self->hub != nullptr && self->hub->StateChange) {
        auto handler = self->hub->StateChange;
        handler(up, reason);
      }
    };
    auto receive = [weak](const std::string& channel, const std::string& payload) {
      if (auto self = weak.lock()) self->Received(channel, payload);
    };
    link->Subscribe(broadcastChannel, receive);
    link->Subscribe(directChannel, receive);
    heartbeat = EventLoop::Current().Every(options.heartbeat, [weak] {
      if (auto self = weak.lock()) self->Announce();
    });
  }

  std::string Expiry() const { return std::to_string(options.expiry.count()); }

  /// Rewrites the hub's entries in full, so they come back after Redis lost them.
  void Announce() {
    if (left) return;
    if (!link->CommandsReady()) {
      ++stats.heartbeatsFailed;
      return;
    }
    std::vector<std::vector<std::string>> commands;
    commands.push_back({"DEL", clientsKey});
    for (auto it = clients.begin(); it != clients.end();) {
      std::vector<std::string> hset{"HSET", clientsKey};
      for (std::size_t n = 0; n < kFieldsPerHset && it != clients.end(); ++n, ++it) {
        hset.push_back(*it);
        hset.push_back(name);
      }
      commands.push_back(std::move(hset));
    }
    if (!clients.empty()) commands.push_back({"PEXPIRE", clientsKey, Expiry()});
    commands.push_back({"SET", hubKey, Hex(epoch), "PX", Expiry()});
    commands.push_back({"SADD", hubsKey, name});
    std::weak_ptr<Impl> weak = shared_from_this();
    link->Transaction(std::move(commands), [weak](const RedisReply& reply) {
      auto self = weak.lock();
      if (!self) return;
      if (reply.type == RedisReply::Type::Array)
        ++self->stats.heartbeats;
      else
        ++self->stats.heartbeatsFailed;
    });
  }

  void Received(const std::string& channel, const std::string& payload) {
    RelayMessage message;
    const bool broadcastChannel_ = channel == broadcastChannel;
    if (!DecodeRelay(payload, message) || (!broadcastChannel_ && message.toClient.empty())) {
      ++stats.undecodable;
      return;
    }
    if (broadcastChannel_ && message.hub == name) {
      ++stats.ownIgnored;
      return;
    }
    std::string key = message.hub;
    key += '\n';
    key += broadcastChannel_ ? 'b' : 'd';
    Stream& stream = streams[key];
    if (stream.epoch != message.epoch) {
      // A sender not seen before, or a new instance of it: follow it from here.
      stream.epoch = message.epoch;
      stream.last = message.sequence;
    } else if (message.sequence <= stream.last) {
      ++stats.duplicates;
      return;
    } else {
      stats.missed += message.sequence - stream.last - 1;
      stream.last = message.sequence;
    }
    ++stats.received;
    if (hub != nullptr && hub->RelayReceive) {
      auto handler = hub->RelayReceive;
      handler(message);
    }
  }

  bool Publish(const std::string& channel, RelayMessage& message, uint64_t& counter) {
    message.hub = name;
    message.epoch = epoch;
    message.sequence = counter + 1;
    const std::string payload = EncodeRelay(message);  // may refuse: no number is used then
    counter = message.sequence;
    const bool sent = !left && link->Publish(channel, payload);
    ++(sent ? stats.published : stats.publishDropped);
    return sent;
  }

  void Close() {
    hub = nullptr;
    heartbeat.Stop();
    link.reset();
  }

  Hub* hub;
  std::string cluster;
  std::string name;
  HubOptions options;
  uint64_t epoch;
  std::string prefix, hubsKey, hubKey, clientsKey, channelPrefix, broadcastChannel, directChannel;
  std::unique_ptr<RedisLink> link;
  Timer heartbeat;
  std::set<std::string> clients;
  uint64_t broadcastSequence = 0;
  std::map<std::string, uint64_t> directSequence;
  std::map<std::string, Stream> streams;
  HubStatistics stats;
  bool left = false;
};

Hub::Hub(const std::string& redisUrl, const std::string& cluster, const std::string& name,
         HubOptions options) {
  CheckCluster(cluster);
  CheckHub(name);
  const int db = RedisUrl::Parse(redisUrl).db;
  impl_ = std::make_shared<Impl>(this, cluster, name, db, options);
  impl_->Start(redisUrl);
}

Hub::~Hub() {
  impl_->Close();
}

void Hub::AddClient(const std::string& clientId) {
  if (clientId.empty()) Refuse("The client ID is empty");
  Impl& impl = *impl_;
  if (!impl.clients.insert(clientId).second || impl.left || !impl.link->CommandsReady()) return;
  impl.link->Transaction({{"HSET", impl.clientsKey, clientId, impl.name},
                          {"PEXPIRE", impl.clientsKey, impl.Expiry()}});
}

void Hub::RemoveClient(const std::string& clientId) {
  Impl& impl = *impl_;
  if (impl.clients.erase(clientId) == 0 || impl.left || !impl.link->CommandsReady()) return;
  impl.link->Command({"HDEL", impl.clientsKey, clientId});
}

std::vector<std::string> Hub::Clients() const {
  return {impl_->clients.begin(), impl_->clients.end()};
}

bool Hub::Broadcast(int32_t messageId, const std::string& text, const std::string& fromClient) {
  RelayMessage message;
  message.fromClient = fromClient;
  message.messageId = messageId;
  message.broadcast = true;
  message.text = text;
  return impl_->Publish(impl_->broadcastChannel, message, impl_->broadcastSequence);
}

bool Hub::SendTo(const std::string& hub, const std::string& toClient, int32_t messageId,
                 const std::string& text, const std::string& fromClient) {
  CheckHub(hub);
  if (toClient.empty()) Refuse("The target client ID is empty");
  RelayMessage message;
  message.fromClient = fromClient;
  message.toClient = toClient;
  message.messageId = messageId;
  message.text = text;
  return impl_->Publish(impl_->channelPrefix + "to:" + hub, message, impl_->directSequence[hub]);
}

void Hub::ListClients(
    std::function<void(bool ok, const std::vector<ClusterClient>& clients)> done) {
  ListClusterClients(*impl_->link, impl_->cluster, std::move(done));
}

void Hub::Leave() {
  Impl& impl = *impl_;
  if (impl.left) return;
  impl.left = true;
  impl.heartbeat.Stop();
  impl.link->Unsubscribe(impl.broadcastChannel);
  impl.link->Unsubscribe(impl.directChannel);
  if (impl.link->CommandsReady())
    impl.link->Transaction(
        {{"DEL", impl.clientsKey}, {"DEL", impl.hubKey}, {"SREM", impl.hubsKey, impl.name}});
}

bool Hub::Up() const {
  return impl_->link->Up();
}
const std::string& Hub::Name() const {
  return impl_->name;
}
const std::string& Hub::ClusterName() const {
  return impl_->cluster;
}
uint64_t Hub::Epoch() const {
  return impl_->epoch;
}
HubStatistics Hub::GetStatistics() const {
  return impl_->stats;
}
RedisLink& Hub::Link() {
  return *impl_->link;
}

}  // namespace tolvern::cluster
