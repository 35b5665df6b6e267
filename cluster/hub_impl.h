// Hub's inside, shared by the files that do its jobs:
//   hub.cpp            the public calls, joining under a name of its own, leaving
//   hub_directory.cpp  the other hubs: the live listing, its peers, their clients (HubsOf)
//   hub_receive.cpp    what arrives: verified, checked, and counted per sender (gaps, reports)
//   hub_send.cpp       what goes: published (or added to a stream) and counted when Redis has
//                      answered; the heartbeat's report; the streams' reads
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "payload.h"
#include "redis_link.h"
#include "tolvern/cluster/hub.h"
#include "tolvern/event_loop.h"

namespace tolvern::cluster {

struct Hub::Impl : std::enable_shared_from_this<Impl> {
  using Clock = std::chrono::steady_clock;

  /// What a receiver knows of one sender's numbers on one of its streams (broadcast, or direct
  /// to this hub).
  struct Stream {
    uint64_t epoch = 0;
    uint64_t last = 0;
  };
  /// What a receiver keeps of one live sender.
  struct Sender {
    Stream broadcast;
    Stream direct;
    uint64_t missed = 0;
    Clock::time_point since = Clock::now();  // first heard (a candidate's)
  };

  Impl(Hub* hub, std::string cluster, std::string name, int db, HubOptions options);

  // hub.cpp
  void Start(const std::string& url);
  void LinkChanged(bool up, const std::string& reason);
  /// Rewrites the hub's entries in full, if its name is still its own (so they come back after
  /// Redis lost them); `first` when the link has just come up.
  void Announce(bool first);
  void Announced(const RedisReply& reply, bool first);
  /// Another live instance holds the name: says so and stops claiming it.
  void NameHeld(const std::string& holder);
  void RaiseState(bool up, const std::string& reason);
  std::string Expiry() const;
  void StopClaiming();

  // hub_directory.cpp
  void MemberEvent(const RelayMessage& event, bool fresh);
  void RefreshDirectory();
  void Listed(bool ok, const std::vector<ClusterClient>& clients);
  /// Makes `hub` a live peer (or not): its state exists only while it is one.
  /// Returns whether it changed.
  bool SetPeer(const std::string& peer, bool present);

  // hub_receive.cpp
  void Received(const std::string& scope, const std::string& payload);
  /// Counts what `sequence` says of `stream`; false when the message is one already seen.
  bool Follow(Stream& stream, Sender* sender, uint64_t from, uint64_t sequence, bool report);
  void Reported(const RelayMessage& message);
  /// The state kept of `sender`: a peer's, a candidate's, or none (nullptr).
  Sender* StateOf(const std::string& sender);

  // hub_send.cpp
  /// Sends `message` (numbered from `counter`) to `scope`: publish/subscribe or a stream.
  bool Publish(const std::string& scope, RelayMessage& message, uint64_t& counter);
  /// Hands a payload to Redis; `answered(ok, reply)` once it has (or could not).
  bool SendPayload(const std::string& scope, std::string payload,
                   std::function<void(bool taken, const RedisReply& reply)> answered);
  std::string Signed(std::string payload, const std::string& scope) const;
  void PublishReport();
  /// Streams mode: where this hub's reads start, asked of Redis as it first comes up.
  void StartStreams();
  /// Streams mode: keeps one XREAD BLOCK on its way while the link is up.
  void ReadStreams();
  void StreamsRead(const RedisReply& reply);

  /// Where a scope is sent: a channel (publish/subscribe) or a stream key (streams mode).
  std::string ChannelOf(const std::string& scope) const;
  std::string StreamOf(const std::string& scope) const;
  std::string MemberPayload(char kind, const std::string& clientId = "") const;

  Hub* hub;
  std::string cluster;
  std::string name;
  HubOptions options;
  uint64_t epoch;
  std::string epochText;
  std::string prefix, hubsKey, hubKey, clientsKey, channelPrefix;
  // Scopes: where a payload is meant to go, the same in both modes (and what its MAC covers).
  std::string broadcastScope = "broadcast";
  std::string directScope;  // "to:NAME"
  std::string membersScope = "members";
  std::unique_ptr<RedisLink> link;
  Timer heartbeat;
  std::set<std::string> clients;
  uint64_t broadcastSequence = 0;
  std::map<std::string, uint64_t> directSequence;  // by target hub (live peers only)
  std::map<std::string, Sender> senders;           // live peers only
  // Senders heard before a listing showed them live (a hub that has just joined), at most
  // kCandidates of them: they become senders when a listing shows them, and go when none has
  // within an expiry.
  std::map<std::string, Sender> candidates;
  HubStatistics stats;
  bool left = false;
  bool claimed = false;  // the last announcement found the name this hub's own
  bool up = false;       // as last raised
  HubRefusal refusal = HubRefusal::None;
  // The other hubs' clients: client ID in lower case -> the hubs that hold it.
  std::unordered_map<std::string, std::set<std::string>> directory;
  std::set<std::string> peers;  // the other hubs in the live listing
  Clock::time_point upSince;    // when the link last came up
  bool listing = false;         // a listing is on its way
  bool refreshAgain = false;    // and another was asked for meanwhile
  Clock::time_point lastUnknownRefresh;
  std::vector<RelayMessage> eventsSinceListing;
  // Streams mode: the last entry read of each stream ("" until the first TIME is known).
  std::string broadcastRead, directRead;
  bool reading = false;
  bool startingStreams = false;
};

/// The hub's stream numbers may jump this far between two messages (a long outage at a high
/// rate); further is taken as a sender that lost its state or a forgery, followed anew.
constexpr uint64_t kImplausibleJump = uint64_t{1} << 32;
constexpr std::size_t kCandidates = 64;

}  // namespace tolvern::cluster
