/// @file
/// A server endpoint joined to a cluster of hubs through Redis: the endpoint's relay
/// (tolvern/relay.h) over a Hub. Part of the tolvern::cluster library.
///
/// @code
/// auto server = tolvern::CServerSocket::Create();
/// server->Listen("0.0.0.0", 1678);
/// tolvern::cluster::ClusterRelay relay(server, "redis://10.0.0.2:6379", "chat", "host-a:1678");
/// relay.StateChange = [](bool up, const std::string& why) { ... };
/// // run the loop and RaiseMessages as usual: broadcasts reach every hub's clients.
/// @endcode
///
/// Delivery across hubs is at most once with publish/subscribe (the default): a message published
/// while a hub is away from Redis (or Redis from the hubs) is not kept for it. In streams mode
/// (HubOptions::streams) a hub away for a while gets what was sent meanwhile, as long as the
/// capped streams still hold it. Either way the hubs count what Redis never took and the gaps in
/// what they received (GetStatistics), so nothing lost passes as delivered.
///
/// Decided cases:
/// - A targeted send whose client ID no other live hub holds is dropped and counted
///   (targetsUnknown), as a local send to an unknown ID sends nothing.
/// - Client IDs are address and port, so two hubs on different machines can each hold a client
///   of the same ID. A targeted send to an ID that more than one other hub holds is dropped and
///   counted (targetsAmbiguous) rather than given to a client it may not be meant for. An ID this
///   hub holds itself is always sent here and never across.
/// - Messages under reserved IDs (calls and their replies among them) never cross: calls stay on
///   the hub that received them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tolvern/cluster/hub.h"
#include "tolvern/cluster/redis_options.h"

namespace tolvern {
class CServerSocket;
}

namespace tolvern::cluster {

/// What a ClusterRelay has moved across hubs, lost and refused, since it was made. A plain
/// value.
struct ClusterRelayStatistics {
  bool up = false;                ///< the cluster link is up now
  uint64_t broadcastsSent = 0;    ///< broadcasts Redis took for the other hubs
  uint64_t messagesSent = 0;      ///< targeted sends Redis took for another hub
  uint64_t sendsDropped = 0;      ///< not taken: the link was down or full, or went before
                                  ///< Redis answered
  uint64_t targetsUnknown = 0;    ///< targeted sends to an ID no other hub holds: dropped
  uint64_t targetsAmbiguous = 0;  ///< targeted sends to an ID two or more hubs hold: dropped
  uint64_t unheard = 0;           ///< targeted sends Redis handed to no hub (it had gone)
  uint64_t broadcastsIn = 0;      ///< broadcasts of other hubs sent to this hub's clients
  uint64_t deliveries = 0;        ///< their deliveries (broadcasts x clients)
  uint64_t messagesIn = 0;        ///< targeted messages of other hubs sent to their client
  uint64_t undeliverable = 0;     ///< targeted messages whose client is not (or no more) here
  uint64_t refused = 0;           ///< relayed messages under a reserved ID or with "!>": dropped
  uint64_t missed = 0;            ///< messages of other hubs that never arrived (the gaps)
  uint64_t unverified = 0;        ///< payloads without a valid MAC for the cluster's secret
  uint64_t linkLost = 0;          ///< times the cluster link went down
  uint64_t clients = 0;           ///< this hub's client IDs announced now
  HubStatistics hub;              ///< the hub's own figures (Hub::GetStatistics)
  RedisLinkStatistics link;       ///< its Redis connections' figures (Hub::LinkStatistics)
};

/// A server endpoint's relay (tolvern/relay.h) over a Hub: joins the endpoint to a cluster of
/// hubs. Use it, and destroy it, on the thread that made it and its endpoint; its events are
/// raised from that thread's loop. A failure of Redis is never raised: it shows in StateChange,
/// Up() and the statistics, while local traffic goes on. What the endpoint hands over is
/// published at once, never waited for; a message that a hub may not pass on is counted
/// (refused), not raised.
class ClusterRelay {
 public:
  /// Joins `server` to `cluster` as hub `hubName` through Redis at `redisUrl`
  /// (`redis://[[user]:password@]host[:port][/db]`), on this thread's EventLoop. The
  /// endpoint's connections, those registered now and later, are announced to the cluster.
  /// Raises tolvern::Error 5 for a URL that does not parse (source "RedisLink"), a bad cluster
  /// or hub name (see ValidClusterName, ValidHubName; source "Hub") or an absent server (source
  /// "ClusterRelay"), and 91 (CServerSocket::GetServerPort's) for an empty `hubName` with an
  /// endpoint that is not listening. Hub names must be unique in the
  /// cluster; an empty `hubName` takes DefaultHubName of the endpoint's port, which is. A hub
  /// whose name another live instance holds does not join (StateChange says why, Refusal()).
  /// The relay keeps the endpoint alive while it lives; use both on the thread that made them.
  ClusterRelay(std::shared_ptr<CServerSocket> server, const std::string& redisUrl,
               const std::string& cluster, const std::string& hubName = "",
               HubOptions options = {});
  /// Parts the endpoint from the cluster at once, without a word to Redis (its entries expire
  /// as those of a hub that died); call Leave() first to leave cleanly.
  ~ClusterRelay();
  ClusterRelay(const ClusterRelay&) = delete;
  ClusterRelay& operator=(const ClusterRelay&) = delete;

  /// The hub joined the cluster (`up`) or is away from it; `reason` names Redis by its masked
  /// URL or says what failed, with Redis's own words, and is raised again while down whenever it
  /// changes (see Hub::StateChange). While it is down local traffic goes on; what would cross is
  /// counted.
  std::function<void(bool up, const std::string& reason)> StateChange;
  /// Another hub appeared in the cluster (`present`) or left or expired.
  std::function<void(const std::string& hub, bool present)> PeerChange;

  /// The cluster's clients (client ID and hub), from Redis; `done` is called from the loop, as
  /// Hub::ListClients does. Raises nothing.
  void ListClients(std::function<void(bool ok, const std::vector<ClusterClient>& clients)> done);
  /// Leaves the cluster cleanly: the hub's entries go from Redis and nothing crosses any more.
  /// `done` as for Hub::Leave. Raises nothing.
  void Leave(std::function<void(bool removed)> done = {});

  /// Whether the hub has joined the cluster now.
  bool Up() const;
  /// Why the hub does not join where retrying does not mend it (see HubRefusal).
  HubRefusal Refusal() const;
  /// What has crossed, been lost and been refused since the relay was made.
  ClusterRelayStatistics GetStatistics() const;
  /// The relay's hub (its name, its directory, its own figures).
  Hub& GetHub();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvern::cluster
