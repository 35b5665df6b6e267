// Hub: membership of a cluster (announced with a heartbeat, listed through a script) and the
// cluster's channels for relayed messages.
#include "tolvern/cluster/hub.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "keys.h"
#include "listing.h"
#include "payload.h"
#include "redis_link.h"
#include "tolvern/error.h"
#include "tolvern/event_loop.h"

namespace tolvern::cluster {
namespace {

constexpr std::size_t kFieldsPerHset = 1000;

[[noreturn]] void Refuse(const std::string& what) {
  throw Error(errc::kInvalidCall, "Hub", what);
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
        prefix(KeyPrefix(this->cluster)),
        hubsKey(prefix + "hubs"),
        hubKey(prefix + "hub:" + this->name),
        clientsKey(prefix + "clients:" + this->name),
        channelPrefix(ChannelPrefix(this->cluster, db)),
        broadcastChannel(channelPrefix + "broadcast"),
        directChannel(channelPrefix + "to:" + this->name),
        membersChannel(channelPrefix + "members") {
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
      if (up) {
        self->upSince = std::chrono::steady_clock::now();
        self->Announce(true);
        self->RefreshDirectory();
      }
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
    link->Subscribe(membersChannel, [weak](const std::string&, const std::string& payload) {
      if (auto self = weak.lock()) self->MemberEvent(payload);
    });
    heartbeat = EventLoop::Current().Every(options.heartbeat, [weak] {
      auto self = weak.lock();
      if (!self) return;
      self->Announce(false);
      self->RefreshDirectory();
    });
  }

  // --- the directory of the other hubs' clients ----------------------------------------------

  void MemberEvent(const std::string& payload) {
    if (left) return;
    if (listing) eventsSinceListing.push_back(payload);
    Apply(payload, true);
  }

  /// One event of the members channel; `fresh` when it has just arrived (not replayed over a
  /// listing).
  void Apply(const std::string& payload, bool fresh) {
    if (payload.size() < 2) return;
    const char kind = payload[0];
    const std::size_t space = payload.find(' ', 1);
    const std::string from = payload.substr(1, space == std::string::npos ? space : space - 1);
    if (from == name) return;
    if (kind == '+' || kind == '-') {
      if (space == std::string::npos || space + 1 >= payload.size()) return;
      const std::string id = LowerAscii(payload.substr(space + 1));
      if (kind == '+') {
        directory[id].insert(from);
        return;
      }
      const auto found = directory.find(id);
      if (found == directory.end()) return;
      found->second.erase(from);
      if (found->second.empty()) directory.erase(found);
    } else if (kind == '=') {
      for (auto it = directory.begin(); it != directory.end();) {
        it->second.erase(from);
        it = it->second.empty() ? directory.erase(it) : std::next(it);
      }
    } else if (kind == '!' && fresh) {
      RefreshDirectory();  // that hub's clients are back in Redis
    }
  }

  /// Replaces the directory with the cluster's listing, then replays over it the events that
  /// arrived while the listing was on its way (they may be newer than it).
  void RefreshDirectory() {
    if (left) return;
    if (listing) {
      refreshAgain = true;
      return;
    }
    listing = true;
    eventsSinceListing.clear();
    std::weak_ptr<Impl> weak = shared_from_this();
    ListClusterClients(*link, cluster, [weak](bool ok, const std::vector<ClusterClient>& clients) {
      auto self = weak.lock();
      if (!self) return;
      self->Listed(ok, clients);
    });
  }

  void Listed(bool ok, const std::vector<ClusterClient>& clients) {
    listing = false;
    if (ok && !left) {
      std::unordered_map<std::string, std::set<std::string>> listed;
      std::set<std::string> hubs;
      for (const ClusterClient& client : clients) {
        hubs.insert(client.hub);
        if (client.hub != name) listed[LowerAscii(client.clientId)].insert(client.hub);
      }
      // Within an expiry of relinking, a hub missing from the listing may not have announced
      // itself to a restarted Redis yet: what was known of it stays until it does, or until a
      // later listing still misses it.
      if (std::chrono::steady_clock::now() - upSince < options.expiry) {
        for (const auto& [id, holders] : directory)
          for (const std::string& holder : holders)
            if (hubs.count(holder) == 0) listed[id].insert(holder);
      }
      directory = std::move(listed);
      for (const std::string& event : eventsSinceListing) Apply(event, false);
      ++stats.listings;
    }
    eventsSinceListing.clear();
    if (refreshAgain) {
      refreshAgain = false;
      RefreshDirectory();
    }
  }

  std::string Expiry() const { return std::to_string(options.expiry.count()); }

  /// Rewrites the hub's entries in full, so they come back after Redis lost them; `tellOthers`
  /// (when the link has just come up) asks the other hubs to take a new listing once it is done.
  void Announce(bool tellOthers) {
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
    link->Transaction(std::move(commands), [weak, tellOthers](const RedisReply& reply) {
      auto self = weak.lock();
      if (!self) return;
      if (reply.type != RedisReply::Type::Array) {
        ++self->stats.heartbeatsFailed;
        return;
      }
      ++self->stats.heartbeats;
      if (tellOthers && !self->left) self->link->Publish(self->membersChannel, "!" + self->name);
    });
  }

  void Received(const std::string& channel, const std::string& payload) {
    RelayMessage message;
    const bool broadcastChannel_ = channel == broadcastChannel;
    if (!DecodePayload(payload, message) || (!broadcastChannel_ && message.toClient.empty())) {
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
    const std::string payload = EncodePayload(message);  // may refuse: no number is used then
    counter = message.sequence;
    bool sent = false;
    if (!left) {
      if (message.toClient.empty()) {
        sent = link->Publish(channel, payload);
      } else {
        // A targeted send has one hub to hear it: Redis says whether it was there.
        std::weak_ptr<Impl> weak = shared_from_this();
        sent = link->Command({"PUBLISH", channel, payload}, [weak](const RedisReply& reply) {
          auto self = weak.lock();
          if (self && reply.type == RedisReply::Type::Integer && reply.integer == 0)
            ++self->stats.unheard;
        });
      }
    }
    ++(sent ? stats.published : stats.publishDropped);
    return sent;
  }

  void PublishMember(const std::string& event) {
    if (!left && link->CommandsReady()) link->Publish(membersChannel, event);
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
  std::string prefix, hubsKey, hubKey, clientsKey, channelPrefix, broadcastChannel, directChannel,
      membersChannel;
  std::unique_ptr<RedisLink> link;
  Timer heartbeat;
  std::set<std::string> clients;
  uint64_t broadcastSequence = 0;
  std::map<std::string, uint64_t> directSequence;
  std::map<std::string, Stream> streams;
  HubStatistics stats;
  bool left = false;
  // The other hubs' clients: client ID in lower case -> the hubs that hold it.
  std::unordered_map<std::string, std::set<std::string>> directory;
  std::chrono::steady_clock::time_point upSince;  // when the link last came up
  bool listing = false;                           // a listing is on its way
  bool refreshAgain = false;                      // and another was asked for meanwhile
  std::vector<std::string> eventsSinceListing;
};

Hub::Hub(const std::string& redisUrl, const std::string& cluster, const std::string& name,
         HubOptions options) {
  CheckClusterName(cluster);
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
  impl.PublishMember("+" + impl.name + " " + clientId);
}

void Hub::RemoveClient(const std::string& clientId) {
  Impl& impl = *impl_;
  if (impl.clients.erase(clientId) == 0 || impl.left || !impl.link->CommandsReady()) return;
  impl.link->Command({"HDEL", impl.clientsKey, clientId});
  impl.PublishMember("-" + impl.name + " " + clientId);
}

std::vector<std::string> Hub::HubsOf(const std::string& clientId) const {
  const auto found = impl_->directory.find(LowerAscii(clientId));
  if (found == impl_->directory.end()) return {};
  return {found->second.begin(), found->second.end()};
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

void Hub::Leave(std::function<void(bool removed)> done) {
  Impl& impl = *impl_;
  const bool tellRedis = !impl.left && impl.link->CommandsReady();
  if (!impl.left) {
    impl.left = true;
    impl.heartbeat.Stop();
    impl.link->Unsubscribe(impl.broadcastChannel);
    impl.link->Unsubscribe(impl.directChannel);
    impl.link->Unsubscribe(impl.membersChannel);
    impl.directory.clear();
  }
  if (!tellRedis) {
    if (done) EventLoop::Current().Post([done = std::move(done)] { done(false); });
    return;
  }
  impl.link->Transaction(
      {{"DEL", impl.clientsKey}, {"DEL", impl.hubKey}, {"SREM", impl.hubsKey, impl.name}},
      [done = std::move(done)](const RedisReply& reply) {
        if (done) done(reply.type == RedisReply::Type::Array);
      });
  impl.link->Publish(impl.membersChannel, "=" + impl.name);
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
RedisLinkStatistics Hub::LinkStatistics() const {
  return impl_->link->GetStatistics();
}

}  // namespace tolvern::cluster
