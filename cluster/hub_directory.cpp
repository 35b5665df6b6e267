// Hub, the other hubs: the live listing (taken when the link comes up and at every heartbeat)
// says which hubs are peers and which clients they hold; membership events keep it current in
// between. State kept per sender exists only for peers and goes when they do.
#include <iterator>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hub_impl.h"
#include "keys.h"
#include "listing.h"

namespace tolvern::cluster {

void Hub::Impl::MemberEvent(const RelayMessage& event, bool fresh) {
  if (left || event.hub == name || event.text.size() != 1) return;
  if (listing && fresh) eventsSinceListing.push_back(event);
  const char kind = event.text[0];
  const std::string& from = event.hub;
  if (kind == '+' || kind == '-') {
    // Only a peer's clients: an event naming a hub the listing does not know is not kept (its
    // clients come with the listing that brings it).
    if (event.toClient.empty() || (kind == '+' && peers.count(from) == 0)) return;
    const std::string id = LowerAscii(event.toClient);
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
    SetPeer(from, false);
  } else if (kind == '!' && fresh) {
    RefreshDirectory();  // that hub's clients are back in Redis
  }
}

void Hub::Impl::RefreshDirectory() {
  if (left) return;
  if (listing) {
    refreshAgain = true;
    return;
  }
  listing = true;
  eventsSinceListing.clear();
  std::weak_ptr<Impl> weak = shared_from_this();
  ListCluster(*link, cluster,
              [weak](bool ok, const std::vector<std::string>& hubs,
                     const std::vector<ClusterClient>& clients) {
                auto self = weak.lock();
                if (!self) return;
                self->listing = false;
                if (ok && !self->left) {
                  std::set<std::string> live(hubs.begin(), hubs.end());
                  live.erase(self->name);
                  // Within an expiry of relinking, a hub missing from the listing may not have
                  // announced itself to a restarted Redis yet: it stays a peer until it does, or
                  // until a later listing still misses it.
                  const bool relinking = Clock::now() - self->upSince < self->options.expiry;
                  for (const std::string& peer : std::set<std::string>(self->peers))
                    if (live.count(peer) == 0 && !relinking) self->SetPeer(peer, false);
                  bool added = false;
                  for (const std::string& hub : live) added = self->SetPeer(hub, true) || added;
                  // A new peer learns at once where this hub's numbers to it start, before
                  // anything can be sent to it (a receiver cannot count the gaps of a stream
                  // whose numbers it has never seen).
                  if (added) self->PublishReport();
                  // A candidate the listing shows live keeps what was followed of it.
                  const auto now = Clock::now();
                  for (auto it = self->candidates.begin(); it != self->candidates.end();) {
                    const bool isLive = live.count(it->first) != 0;
                    if (isLive) self->senders.emplace(it->first, it->second);
                    const bool stale = now - it->second.since > self->options.expiry;
                    it = isLive || stale ? self->candidates.erase(it) : std::next(it);
                  }
                  self->Listed(true, clients);
                }
                self->eventsSinceListing.clear();
                if (self->refreshAgain) {
                  self->refreshAgain = false;
                  self->RefreshDirectory();
                }
              });
}

void Hub::Impl::Listed(bool ok, const std::vector<ClusterClient>& clients) {
  if (!ok) return;
  std::unordered_map<std::string, std::set<std::string>> listed;
  std::set<std::string> hubs;
  for (const ClusterClient& client : clients) {
    hubs.insert(client.hub);
    if (client.hub != name) listed[LowerAscii(client.clientId)].insert(client.hub);
  }
  // A peer kept through a relink keeps what was known of its clients.
  for (const auto& [id, holders] : directory)
    for (const std::string& holder : holders)
      if (hubs.count(holder) == 0 && peers.count(holder) != 0) listed[id].insert(holder);
  directory = std::move(listed);
  for (const RelayMessage& event : eventsSinceListing) MemberEvent(event, false);
  ++stats.listings;
}

bool Hub::Impl::SetPeer(const std::string& peer, bool present) {
  if (present) {
    if (!peers.insert(peer).second) return false;
  } else {
    if (peers.erase(peer) == 0) return false;
    // What it sent is forgotten; what was sent to it keeps its numbers (a peer that comes back
    // would otherwise see them start again below what it saw).
    senders.erase(peer);
    for (auto it = directory.begin(); it != directory.end();) {
      it->second.erase(peer);
      it = it->second.empty() ? directory.erase(it) : std::next(it);
    }
  }
  if (hub != nullptr && hub->PeerChange) {
    auto handler = hub->PeerChange;  // it may replace itself
    handler(peer, present);
  }
  return true;
}

}  // namespace tolvern::cluster
