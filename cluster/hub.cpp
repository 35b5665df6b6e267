// Hub: joining a cluster under a name of its own (announced with a heartbeat through scripts
// that write only while the name's key holds this instance's epoch), and the public calls.
#include "tolvern/cluster/hub.h"

#include <algorithm>
#include <asio/ip/host_name.hpp>
#include <random>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "hub_impl.h"
#include "keys.h"
#include "listing.h"
#include "tolvern/error.h"

namespace tolvern::cluster {
namespace {

// Announces the hub in full (KEYS: hub key, clients hash, hubs set, its inbound stream, the
// broadcast stream; ARGV: epoch, expiry in ms, name, the streams' time to live in ms or "", then
// the client IDs) while the hub key is unset or this instance's; otherwise answers {0, holder}.
constexpr const char* kAnnounceScript = R"lua(
local holder = redis.call('GET', KEYS[1])
if holder and holder ~= ARGV[1] then return {0, holder} end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
redis.call('DEL', KEYS[2])
local fields = {}
for i = 5, #ARGV do
  fields[#fields + 1] = ARGV[i]
  fields[#fields + 1] = ARGV[3]
  if #fields >= 1000 then
    redis.call('HSET', KEYS[2], unpack(fields))
    fields = {}
  end
end
if #fields > 0 then redis.call('HSET', KEYS[2], unpack(fields)) end
if #ARGV >= 5 then redis.call('PEXPIRE', KEYS[2], ARGV[2]) end
redis.call('SADD', KEYS[3], ARGV[3])
if ARGV[4] ~= '' then
  redis.call('PEXPIRE', KEYS[4], ARGV[4])
  redis.call('PEXPIRE', KEYS[5], ARGV[4])
end
return {1}
)lua";

// One client joins (ARGV[4] "+") or leaves ("-") while the hub key is this instance's (KEYS: hub
// key, clients hash; ARGV: epoch, client ID, name, kind, expiry in ms, members channel, event).
constexpr const char* kMemberScript = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
if ARGV[4] == '+' then
  redis.call('HSET', KEYS[2], ARGV[2], ARGV[3])
  redis.call('PEXPIRE', KEYS[2], ARGV[5])
else
  redis.call('HDEL', KEYS[2], ARGV[2])
end
redis.call('PUBLISH', ARGV[6], ARGV[7])
return 1
)lua";

// Removes the hub's entries while the hub key is this instance's (KEYS: hub key, clients hash,
// hubs set; ARGV: epoch, name).
constexpr const char* kLeaveScript = R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1], KEYS[2])
redis.call('SREM', KEYS[3], ARGV[2])
return 1
)lua";

[[noreturn]] void Refuse(const std::string& what) {
  throw Error(errc::kInvalidCall, "Hub", what);
}

void CheckHub(const std::string& hub) {
  if (!ValidHubName(hub))
    Refuse("Invalid hub name: use 1 to 200 printable ASCII characters without spaces");
}

std::string Hex(uint64_t value, int digits = 16) {
  static const char hex[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4)
    out[static_cast<std::size_t>(i)] = hex[value & 0xF];
  return out;
}

uint64_t RandomNumber() {
  std::random_device device;
  std::mt19937_64 mix(
      (static_cast<uint64_t>(device()) << 32) ^ device() ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  uint64_t value = 0;
  while (value == 0) value = mix();
  return value;
}

}  // namespace

std::string DefaultHubName(int port) {
  static const std::string suffix = Hex(RandomNumber(), 8);
  std::error_code error;
  std::string computer = asio::ip::host_name(error);
  // What the hub-name rule takes of it: printable ASCII without spaces, and room for the rest.
  computer.erase(
      std::remove_if(computer.begin(), computer.end(), [](char c) { return c <= ' ' || c >= 127; }),
      computer.end());
  if (computer.size() > 160) computer.resize(160);
  if (error || computer.empty()) computer = "hub";
  return computer + ":" + std::to_string(port) + "-" + suffix;
}

Hub::Impl::Impl(Hub* hub, std::string cluster, std::string name, int db, HubOptions options)
    : hub(hub),
      cluster(std::move(cluster)),
      name(std::move(name)),
      options(std::move(options)),
      epoch(RandomNumber()),
      epochText(Hex(epoch)),
      prefix(KeyPrefix(this->cluster)),
      hubsKey(prefix + "hubs"),
      hubKey(prefix + "hub:" + this->name),
      clientsKey(prefix + "clients:" + this->name),
      channelPrefix(ChannelPrefix(this->cluster, db)),
      directScope("to:" + this->name) {
  if (this->options.expiry < std::chrono::milliseconds(100))
    this->options.expiry = std::chrono::milliseconds(100);
  if (this->options.heartbeat <= std::chrono::milliseconds(0) ||
      this->options.heartbeat >= this->options.expiry)
    this->options.heartbeat = this->options.expiry / 3;
  if (this->options.streamLength == 0) this->options.streamLength = 10000;
}

void Hub::Impl::Start(const std::string& url) {
  link = std::make_unique<RedisLink>(url, options.link, options.streams);
  std::weak_ptr<Impl> weak = shared_from_this();
  link->StateChange = [weak](bool linkUp, const std::string& reason) {
    if (auto self = weak.lock()) self->LinkChanged(linkUp, reason);
  };
  auto receive = [weak](const std::string& scope) {
    return [weak, scope](const std::string&, const std::string& payload) {
      if (auto self = weak.lock()) self->Received(scope, payload);
    };
  };
  // The members channel is publish/subscribe in both modes: a hub away misses no membership
  // that the next listing does not bring back.
  link->Subscribe(ChannelOf(membersScope), receive(membersScope));
  if (!options.streams) {
    link->Subscribe(ChannelOf(broadcastScope), receive(broadcastScope));
    link->Subscribe(ChannelOf(directScope), receive(directScope));
  }
  heartbeat = EventLoop::Current().Every(options.heartbeat, [weak] {
    auto self = weak.lock();
    if (!self || self->left) return;
    self->Announce(false);
    self->RefreshDirectory();
    self->PublishReport();
    self->ReadStreams();  // a read that failed is taken up again
  });
}

void Hub::Impl::LinkChanged(bool linkUp, const std::string& reason) {
  if (left) return;
  if (linkUp) {
    upSince = Clock::now();
    StartStreams();
    Announce(true);  // raises up once the name is found this hub's own
    RefreshDirectory();
    return;
  }
  claimed = false;
  reading = false;
  if (link->AuthenticationRefused()) refusal = HubRefusal::Authentication;
  RaiseState(false, reason);
}

void Hub::Impl::RaiseState(bool nowUp, const std::string& reason) {
  up = nowUp;
  if (hub != nullptr && hub->StateChange) {
    auto handler = hub->StateChange;  // it may replace itself
    handler(nowUp, reason);
  }
}

std::string Hub::Impl::Expiry() const {
  return std::to_string(options.expiry.count());
}

void Hub::Impl::Announce(bool first) {
  if (left) return;
  if (!link->CommandsReady()) {
    ++stats.heartbeatsFailed;
    return;
  }
  // A stream outlives a few expiries, so that a hub away for a while finds its messages there.
  const std::string streamsTtl =
      options.streams ? std::to_string(std::max<int64_t>(60000, options.expiry.count() * 10)) : "";
  std::vector<std::string> command{"EVAL",
                                   kAnnounceScript,
                                   "5",
                                   hubKey,
                                   clientsKey,
                                   hubsKey,
                                   StreamOf(directScope),
                                   StreamOf(broadcastScope),
                                   epochText,
                                   Expiry(),
                                   name,
                                   streamsTtl};
  command.insert(command.end(), clients.begin(), clients.end());
  std::weak_ptr<Impl> weak = shared_from_this();
  link->Command(std::move(command), [weak, first](const RedisReply& reply) {
    if (auto self = weak.lock()) self->Announced(reply, first);
  });
}

void Hub::Impl::Announced(const RedisReply& reply, bool first) {
  if (left) return;
  if (reply.type != RedisReply::Type::Array || reply.elements.empty()) {
    ++stats.heartbeatsFailed;
    return;
  }
  if (reply.elements[0].integer == 0) {
    NameHeld(reply.elements.size() > 1 ? reply.elements[1].text : std::string());
    return;
  }
  ++stats.heartbeats;
  claimed = true;
  if (!first) return;
  // Just come up: the others take a new listing (this hub's clients are back in Redis), and
  // this hub's streams are read from now on, or from where it stopped.
  SendPayload(membersScope, MemberPayload('!'), nullptr);
  PublishReport();  // where this hub's numbers stand, before anything can go missing
  if (options.streams) ReadStreams();
  if (!up) RaiseState(true, "joined as " + name + " through " + link->Url());
}

void Hub::Impl::NameHeld(const std::string& holder) {
  refusal = HubRefusal::NameHeld;
  StopClaiming();
  RaiseState(false, "the hub name " + name + " is held by another live instance (epoch " +
                        (holder.size() <= 16 ? holder : holder.substr(0, 16)) +
                        ", not this one's " + epochText +
                        "): this hub stops claiming it and does not join; give each hub a "
                        "name of its own");
}

void Hub::Impl::StopClaiming() {
  left = true;
  claimed = false;
  heartbeat.Stop();
  for (const std::string* scope : {&broadcastScope, &directScope, &membersScope})
    link->Unsubscribe(ChannelOf(*scope));
  directory.clear();
  for (const std::string& peer : std::set<std::string>(peers)) SetPeer(peer, false);
}

Hub::Hub(const std::string& redisUrl, const std::string& cluster, const std::string& name,
         HubOptions options) {
  CheckClusterName(cluster);
  CheckHub(name);
  const int db = RedisUrl::Parse(redisUrl).db;
  impl_ = std::make_shared<Impl>(this, cluster, name, db, std::move(options));
  impl_->Start(redisUrl);
}

Hub::~Hub() {
  impl_->hub = nullptr;
  impl_->heartbeat.Stop();
  impl_->link.reset();
}

void Hub::AddClient(const std::string& clientId) {
  if (clientId.empty()) Refuse("The client ID is empty");
  Impl& impl = *impl_;
  if (!impl.clients.insert(clientId).second || impl.left || !impl.claimed) return;
  impl.link->Command({"EVAL", kMemberScript, "2", impl.hubKey, impl.clientsKey, impl.epochText,
                      clientId, impl.name, "+", impl.Expiry(), impl.ChannelOf(impl.membersScope),
                      impl.MemberPayload('+', clientId)});
}

void Hub::RemoveClient(const std::string& clientId) {
  Impl& impl = *impl_;
  if (impl.clients.erase(clientId) == 0 || impl.left || !impl.claimed) return;
  impl.link->Command({"EVAL", kMemberScript, "2", impl.hubKey, impl.clientsKey, impl.epochText,
                      clientId, impl.name, "-", impl.Expiry(), impl.ChannelOf(impl.membersScope),
                      impl.MemberPayload('-', clientId)});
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
  return impl_->Publish(impl_->broadcastScope, message, impl_->broadcastSequence);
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
  return impl_->Publish("to:" + hub, message, impl_->directSequence[hub]);
}

void Hub::ListClients(
    std::function<void(bool ok, const std::vector<ClusterClient>& clients)> done) {
  ListClusterClients(*impl_->link, impl_->cluster, std::move(done));
}

void Hub::Leave(std::function<void(bool removed)> done) {
  Impl& impl = *impl_;
  const bool tellRedis = !impl.left && impl.link->CommandsReady();
  if (!impl.left) impl.StopClaiming();
  if (!tellRedis) {
    if (done) EventLoop::Current().Post([done = std::move(done)] { done(false); });
    return;
  }
  impl.link->Command({"EVAL", kLeaveScript, "3", impl.hubKey, impl.clientsKey, impl.hubsKey,
                      impl.epochText, impl.name},
                     [done = std::move(done)](const RedisReply& reply) {
                       if (done)
                         done(reply.type == RedisReply::Type::Integer && reply.integer == 1);
                     });
  impl.SendPayload(impl.membersScope, impl.MemberPayload('='), nullptr);
}

bool Hub::Up() const {
  return impl_->up && impl_->link->Up();
}
HubRefusal Hub::Refusal() const {
  return impl_->refusal;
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
  HubStatistics out = impl_->stats;
  out.peers = impl_->peers.size();
  for (const auto& [sender, state] : impl_->senders)
    if (state.missed != 0) out.missedByHub[sender] = state.missed;
  return out;
}
RedisLinkStatistics Hub::LinkStatistics() const {
  return impl_->link->GetStatistics();
}

}  // namespace tolvern::cluster
