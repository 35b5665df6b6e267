// ClusterRelay: the server endpoint's relay over a Hub. What the endpoint hands over is
// published at once (never waited for); what the hub receives goes to this endpoint's clients
// only, through the endpoint's own sending path.
#include "tolvern/cluster/cluster_relay.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "keys.h"
#include "tolvern/error.h"
#include "tolvern/relay.h"
#include "tolvern/server_socket.h"

namespace tolvern::cluster {
struct ClusterRelay::Impl : ServerRelay, std::enable_shared_from_this<Impl> {
  /// One client ID of this hub: how many of the endpoint's connections hold it now (a new
  /// connection from the same address and port may come before the old one has gone), and the
  /// ID as the first of them announced it.
  struct Held {
    std::string id;
    int count = 0;
  };

  Impl(ClusterRelay* owner, std::shared_ptr<CServerSocket> endpoint, const std::string& url,
       const std::string& cluster, const std::string& name, HubOptions options)
      : owner(owner),
        server(std::move(endpoint)),
        hub(url, cluster,
            name.empty() ? DefaultHubName(std::atoi(server->GetServerPort().c_str())) : name,
            std::move(options)) {}

  void Start() {
    std::weak_ptr<Impl> weak = shared_from_this();
    hub.StateChange = [weak](bool up, const std::string& reason) {
      auto self = weak.lock();
      if (!self) return;
      if (!up && self->wasUp) ++self->stats.linkLost;  // down is raised again for new reasons
      self->wasUp = up;
      if (self->owner != nullptr && self->owner->StateChange) {
        auto handler = self->owner->StateChange;  // it may replace itself
        handler(up, reason);
      }
    };
    hub.PeerChange = [weak](const std::string& peer, bool present) {
      auto self = weak.lock();
      if (!self || self->owner == nullptr || !self->owner->PeerChange) return;
      auto handler = self->owner->PeerChange;  // it may replace itself
      handler(peer, present);
    };
    hub.RelayReceive = [weak](const RelayMessage& message) {
      if (auto self = weak.lock()) self->Arrived(message);
    };
    server->SetRelay(weak);  // announces the connections registered now
  }

  void Stop() {
    if (left) return;
    left = true;
    server->SetRelay(std::weak_ptr<ServerRelay>());
  }

  // --- what the endpoint hands over ----------------------------------------------------------

  void RelayBroadcast(int32_t messageId, std::string_view text,
                      const std::string& fromClient) override {
    if (left) return;
    hub.Broadcast(messageId, std::string(text), fromClient);  // counted by the hub when answered
  }

  void RelayTo(const std::string& toClient, int32_t messageId, std::string_view text) override {
    if (left) return;
    const std::vector<std::string> hubs = hub.HubsOf(toClient);
    if (hubs.empty()) {
      ++stats.targetsUnknown;
      return;
    }
    if (hubs.size() > 1) {
      ++stats.targetsAmbiguous;
      return;
    }
    hub.SendTo(hubs.front(), toClient, messageId, std::string(text));
  }

  void ClientJoined(const std::string& clientId) override {
    if (left) return;
    Held& held = clients[LowerAscii(clientId)];
    if (held.count++ == 0) {
      held.id = clientId;
      hub.AddClient(clientId);
    }
  }

  void ClientLeft(const std::string& clientId) override {
    const auto found = clients.find(LowerAscii(clientId));
    if (found == clients.end()) return;
    if (--found->second.count > 0) return;
    const std::string id = std::move(found->second.id);
    clients.erase(found);
    if (!left) hub.RemoveClient(id);
  }

  // --- what the other hubs send --------------------------------------------------------------

  void Arrived(const RelayMessage& message) {
    if (left) return;
    try {
      if (message.toClient.empty()) {
        const int32_t sent = server->DeliverRelayedBroadcast(message.messageId, message.text);
        ++stats.broadcastsIn;
        stats.deliveries += static_cast<uint64_t>(sent);
      } else if (server->DeliverRelayedMessage(message.toClient, message.messageId, message.text)) {
        ++stats.messagesIn;
      } else {
        ++stats.undeliverable;
      }
    } catch (const Error&) {
      ++stats.refused;  // not a message a hub may hand to clients
    }
  }

  ClusterRelay* owner;
  std::shared_ptr<CServerSocket> server;
  Hub hub;
  std::unordered_map<std::string, Held> clients;  // by the ID in lower case
  ClusterRelayStatistics stats;
  bool left = false;
  bool wasUp = false;
};

ClusterRelay::ClusterRelay(std::shared_ptr<CServerSocket> server, const std::string& redisUrl,
                           const std::string& cluster, const std::string& hubName,
                           HubOptions options) {
  if (!server) throw Error(errc::kInvalidCall, "ClusterRelay", "The server endpoint is absent");
  impl_ = std::make_shared<Impl>(this, std::move(server), redisUrl, cluster, hubName,
                                 std::move(options));
  impl_->Start();
}

ClusterRelay::~ClusterRelay() {
  impl_->owner = nullptr;
  try {
    impl_->Stop();
  } catch (...) {  // the endpoint's relay is held weakly: once this is gone it is not used
  }
}

void ClusterRelay::ListClients(
    std::function<void(bool ok, const std::vector<ClusterClient>& clients)> done) {
  impl_->hub.ListClients(std::move(done));
}

void ClusterRelay::Leave(std::function<void(bool removed)> done) {
  impl_->hub.Leave(std::move(done));
  impl_->Stop();
}

bool ClusterRelay::Up() const {
  return impl_->hub.Up();
}

HubRefusal ClusterRelay::Refusal() const {
  return impl_->hub.Refusal();
}

ClusterRelayStatistics ClusterRelay::GetStatistics() const {
  ClusterRelayStatistics out = impl_->stats;
  out.up = impl_->hub.Up();
  out.hub = impl_->hub.GetStatistics();
  out.link = impl_->hub.LinkStatistics();
  out.missed = out.hub.missed;
  out.unheard = out.hub.unheard;
  out.unverified = out.hub.unverified;
  out.broadcastsSent = out.hub.broadcastsPublished;
  out.messagesSent = out.hub.messagesPublished;
  out.sendsDropped = out.hub.publishDropped;
  out.clients = impl_->clients.size();
  return out;
}

Hub& ClusterRelay::GetHub() {
  return impl_->hub;
}

}  // namespace tolvern::cluster
