/// @file
/// A hub: one server endpoint's membership of a cluster of hubs joined through Redis. It
/// announces the hub's clients, lists the cluster's clients, and carries relayed messages on the
/// cluster's channels. Part of the tolvern::cluster library.
///
/// @code
/// tolvern::cluster::Hub hub("redis://127.0.0.1:6379", "chat", "hub-a");
/// hub.RelayReceive = [](const tolvern::cluster::RelayMessage& m) { ... };
/// hub.AddClient("10.0.0.7:1043");
/// hub.Broadcast(1001, "hello", "10.0.0.7:1043");
/// hub.ListClients([](bool ok, const std::vector<tolvern::cluster::ClusterClient>& all) { ... });
/// @endcode
///
/// In Redis (cluster C, hub H), with an expiry E:
/// @verbatim
///   tolvern:C:hubs           set of hub names (dead ones are pruned by listings)
///   tolvern:C:hub:H          string, the epoch of the instance holding the name H; expires
///                            after E unless refreshed. A hub writes its entries only while this
///                            is its own epoch (or unset): a second live instance is refused.
///   tolvern:C:clients:H      hash, client ID -> H; expires after E unless refreshed
///   tolvern:C:broadcast      channel: broadcasts of the cluster, and each hub's heartbeat report
///                            of its last sequence numbers
///   tolvern:C:to:H           channel: messages for clients of hub H
///   tolvern:C:members        channel: membership events (payloads too): a client joined or left
///                            hub H, hub H left, hub H announced itself anew
///   tolvern:C:stream:broadcast, tolvern:C:stream:to:H
///                            streams mode: capped streams in place of the two channels above
/// @endverbatim
/// Each hub keeps a directory of the other hubs' clients (HubsOf) from the listing, taken when the
/// link comes up and at every heartbeat, kept current between listings by the members channel.
/// Channels are the server's, not a database's: on database N (not 0) they are
/// `tolvern:C@N:broadcast` and `tolvern:C@N:to:H`, so a cluster of that name on another database is
/// another cluster.
/// Every heartbeat (E/3 by default) rewrites the hub's entries in full, so a hub's clients come
/// back by themselves after Redis lost its data, and vanish within E after the hub is gone.
///
/// Every payload carries the sender's epoch and a sequence number per stream, so a receiver
/// counts what never arrived (missed), also a trailing gap (from the heartbeat's report). Redis is
/// a trust boundary: with HubOptions::secret every payload carries an HMAC-SHA256 and one that
/// does not verify is dropped; names and client IDs are checked with the hub-name rule; state is
/// kept only for hubs in the live listing; a sequence that jumps implausibly far resets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tolvern/cluster/redis_options.h"

namespace tolvern::cluster {

/// A message relayed between hubs. A plain value: any thread.
struct RelayMessage {
  std::string hub;         ///< the sending hub's name
  std::string fromClient;  ///< the client ID of the client that sent it; "" for the host's own
  std::string toClient;    ///< the client ID it is for; "" for a broadcast
  int32_t messageId = 0;   ///< the message ID (a host's: 1001 and up)
  bool broadcast = false;  ///< the frame's broadcast flag
  std::string text;        ///< the message text, bytes as they are
  ///@{
  /// Set by the sending hub: its instance (random per Hub object) and the message's number in
  /// its stream to this channel, from 1, counted on every attempt to send (also one that was
  /// dropped), so a receiver sees what it missed as a gap.
  uint64_t epoch = 0;
  uint64_t sequence = 0;
  ///@}
};

/// How a hub joins its cluster: expiry, heartbeat, Redis link, mode and secret. A plain value.
struct HubOptions {
  /// How long a hub's entries outlive its last heartbeat.
  std::chrono::milliseconds expiry{15000};
  /// The heartbeat period; 0 selects a third of the expiry.
  std::chrono::milliseconds heartbeat{0};
  /// The options of the hub's connections to Redis.
  RedisLinkOptions link;
  /// Streams mode: messages cross through capped Redis streams (XADD MAXLEN ~ streamLength per
  /// stream, read with XREAD BLOCK from the last entry seen), so a hub away from Redis for a
  /// while gets what was sent meanwhile when it is back, as long as the stream still holds it;
  /// what was trimmed before it was read is counted as missed. Off: publish/subscribe, which
  /// keeps nothing for a hub that is away. Every hub of a cluster must use the same mode.
  bool streams = false;
  /// Streams mode: the length each stream is capped at (XADD MAXLEN ~).
  std::size_t streamLength = 10000;
  /// The cluster's secret, shared by its hubs: every payload then carries an HMAC-SHA256 of its
  /// bytes, and one that does not verify is dropped and counted (unverified). Empty: none, and
  /// anyone who can publish on the Redis server can speak for a hub. Never logged or shown.
  std::string secret;
};

/// Why a hub does not join, for faults that retrying does not mend.
enum class HubRefusal {
  None,            ///< the hub is not refused: it joins, or retries until it does
  NameHeld,        ///< another live instance holds the hub's name (its hub key is fresh)
  Authentication,  ///< Redis refused the URL's credentials (WRONGPASS, NOAUTH and the like)
};

/// One client of the cluster: its client ID and the hub that holds it. A plain value.
struct ClusterClient {
  std::string clientId;  ///< the client's ID at its hub ("address:port")
  std::string hub;       ///< the name of the hub that holds it
  /// Whether both the ID and the hub are the same (compared exactly).
  bool operator==(const ClusterClient& other) const {
    return clientId == other.clientId && hub == other.hub;
  }
};

/// What a Hub has published, received, lost and refused since it was made. A plain value.
struct HubStatistics {
  uint64_t published = 0;            ///< relayed messages Redis took (it answered them)
  uint64_t broadcastsPublished = 0;  ///< of them broadcasts
  uint64_t messagesPublished = 0;    ///< of them targeted sends
  uint64_t publishDropped = 0;       ///< not taken: the link was down or full, or it went
                                     ///< before Redis answered
  uint64_t broadcastsDropped = 0;    ///< of them broadcasts
  uint64_t publishPending = 0;       ///< handed to Redis, not answered yet
  uint64_t received = 0;             ///< relayed messages raised to RelayReceive
  uint64_t ownIgnored = 0;           ///< this hub's own broadcasts coming back, ignored
  uint64_t undecodable = 0;          ///< payloads that were not relayed messages
  uint64_t missed = 0;               ///< messages of other hubs' streams that never arrived (gaps)
  uint64_t duplicates = 0;           ///< messages at or behind one already seen, ignored
  uint64_t heartbeats = 0;           ///< full announcements Redis confirmed
  uint64_t heartbeatsFailed = 0;     ///< announcements Redis did not confirm
  uint64_t unheard = 0;              ///< targeted sends Redis handed to no hub (none was listening)
  uint64_t listings = 0;             ///< directory refreshes from the cluster's listing
  uint64_t reports = 0;         ///< other hubs' heartbeat reports of their last sequence numbers
  uint64_t unverified = 0;      ///< payloads dropped: no valid MAC for the cluster's secret
  uint64_t resets = 0;          ///< a sender's numbers jumped implausibly far: followed anew
  uint64_t unknownSenders = 0;  ///< messages from a hub not (yet) in the live listing: raised,
                                ///< with no state kept for it
  uint64_t peers = 0;           ///< other hubs in the live listing now
  /// missed, by sending hub, for the hubs in the live listing (a hub's figure goes when it
  /// expires; `missed` keeps the total).
  std::map<std::string, uint64_t> missedByHub;
};

///@{
/// Validity of the names used in keys and channels: a cluster name is 1 to 64 of A-Z a-z 0-9
/// . _ -; a hub name is 1 to 200 printable ASCII characters other than space. Any thread;
/// raises nothing.
bool ValidClusterName(const std::string& name);
bool ValidHubName(const std::string& name);
///@}

/// A hub name unique without configuration: this computer's name, ":", `port`, "-" and a random
/// suffix drawn once for the process's life (hubs on clones of one machine image, containers or
/// namespaces that share a computer name still differ). Any thread; raises nothing but for
/// want of memory.
std::string DefaultHubName(int port);

/// One hub's membership of a cluster, over its own connections to Redis on this thread's
/// EventLoop (no threads of its own). Use it, and destroy it, on the thread that made it; its
/// events are raised from that thread's loop. A failure of Redis is never raised: it shows in
/// StateChange, in Up() and in the statistics; only the arguments a call is given raise
/// tolvern::Error (5, source "Hub" or "RedisLink", as each call says).
class Hub {
 public:
  /// Joins hub `name` to `cluster` through Redis at `redisUrl` (see RedisUrl); connecting is not
  /// waited for. Raises tolvern::Error 5 (source "RedisLink") for a URL that does not parse, and
  /// 5 (source "Hub") for a name that ValidClusterName / ValidHubName refuses.
  Hub(const std::string& redisUrl, const std::string& cluster, const std::string& name,
      HubOptions options = {});
  /// Stops at once without removing anything from Redis (as a hub that died: its entries
  /// expire). Call Leave() first to leave the cluster cleanly.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  /// The hub joined (`up`: the link is up, a message this hub published came back through its
  /// own subscription, and its name is its own) or is away; `reason` names Redis by its masked
  /// URL or says what failed, with Redis's own words. The hub starts down; while down, it is
  /// raised again whenever the reason changes. A hub whose name another live instance holds says
  /// so here and stops claiming it (Refusal()). On every change to up the hub announces itself
  /// in full.
  std::function<void(bool up, const std::string& reason)> StateChange;
  /// Another hub appeared in the cluster's live listing (`present`) or left it (it left or its
  /// entries expired).
  std::function<void(const std::string& hub, bool present)> PeerChange;
  /// A relayed message from another hub: one of its broadcasts, or a message for one of this
  /// hub's clients. Gaps in the sender's stream are counted in GetStatistics().missed.
  std::function<void(const RelayMessage& message)> RelayReceive;

  ///@{
  /// Adds / removes one of this hub's clients in the cluster's listing (at once when the link is
  /// up, and at every heartbeat). AddClient raises 5 (source "Hub") for an empty client ID or
  /// one longer than 65535 bytes; RemoveClient of an ID not added does nothing.
  void AddClient(const std::string& clientId);
  void RemoveClient(const std::string& clientId);
  ///@}
  /// This hub's clients as announced, in ID order.
  std::vector<std::string> Clients() const;

  /// Publishes a broadcast to the other hubs. Returns false when it was not sent (the link is
  /// down or full, or the hub has left); it is counted then, and its sequence number is used all
  /// the same, so the receivers see the gap. Raises 5 (source "Hub", "Cannot relay the
  /// message: ...") for a text longer than 512 MiB or a client ID longer than 65535 bytes, or
  /// when the payload cannot be signed; nothing is sent and no number is used then.
  bool Broadcast(int32_t messageId, const std::string& text, const std::string& fromClient = "");
  /// Publishes a message for client `toClient` of hub `hub`; as Broadcast otherwise. One that
  /// Redis handed to no hub (that hub has gone) is counted in GetStatistics().unheard. Raises 5
  /// (source "Hub") also for a hub name that ValidHubName refuses or an empty `toClient`.
  bool SendTo(const std::string& hub, const std::string& toClient, int32_t messageId,
              const std::string& text, const std::string& fromClient = "");

  /// The live clients of this hub's cluster, from Redis: `done` is called from the loop with
  /// false and nothing when Redis could not be asked. Hubs whose entries have expired are pruned
  /// from the cluster's set on the way. Ordered by hub, then client ID. Raises nothing; what
  /// `done` throws leaves the loop call that ran it.
  void ListClients(std::function<void(bool ok, const std::vector<ClusterClient>& clients)> done);
  /// The other hubs that hold client `clientId` (compared without regard to ASCII case), as this
  /// hub's directory knows them now; no wait for Redis. Usually one; none when no other live hub
  /// holds it; more than one when hubs on different machines see clients of the same address
  /// and port.
  std::vector<std::string> HubsOf(const std::string& clientId) const;

  /// Leaves the cluster: stops the heartbeat and the subscriptions and removes this hub's
  /// entries from Redis (sent at once if the link is up; not waited for). `done`, if given, is
  /// called from the loop once Redis has removed them (true) or could not be asked (false).
  /// Raises nothing.
  void Leave(std::function<void(bool removed)> done = {});

  /// Whether the hub has joined now (as StateChange last said, and its link is up).
  bool Up() const;
  /// Why the hub does not join, where retrying does not mend it; None otherwise.
  HubRefusal Refusal() const;
  /// The hub's name in its cluster.
  const std::string& Name() const;
  /// The cluster's name.
  const std::string& ClusterName() const;
  /// This Hub object's instance number, carried in its payloads as `epoch`.
  uint64_t Epoch() const;
  /// What the hub has done since it was made, and its live peers now.
  HubStatistics GetStatistics() const;
  /// What the hub's Redis connections have done.
  RedisLinkStatistics LinkStatistics() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvern::cluster
