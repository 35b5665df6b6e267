// Hub, what arrives from Redis: a payload is verified (with a cluster secret), its names and IDs
// checked, and its sequence number followed per live sender, so that what never arrived is
// counted as missed, at the next message or at the sender's next heartbeat report. Nothing a
// payload says grows the hub beyond its peers, and no number silences a sender.
#include <string>

#include "hub_impl.h"

namespace tolvern::cluster {
namespace {

/// A client ID as a hub writes it: empty, or what the hub-name rule takes.
bool ValidClientId(const std::string& id) {
  return id.empty() || ValidHubName(id);
}

}  // namespace

void Hub::Impl::Received(const std::string& scope, const std::string& payload) {
  RelayMessage message;
  PayloadKind kind = PayloadKind::Message;
  bool withMac = false;
  if (!DecodePayload(payload, message, &kind, &withMac) || !ValidHubName(message.hub) ||
      !ValidClientId(message.fromClient) || !ValidClientId(message.toClient)) {
    ++stats.undecodable;
    return;
  }
  if (!options.secret.empty() && (!withMac || !VerifyPayload(payload, scope, options.secret))) {
    ++stats.unverified;
    return;
  }
  if (kind == PayloadKind::Member) {
    if (scope == membersScope) MemberEvent(message, true);
    return;
  }
  const bool onBroadcast = scope == broadcastScope;
  if (scope == membersScope || onBroadcast != message.toClient.empty()) {
    ++stats.undecodable;  // a broadcast on a direct stream, or a targeted send on the broadcast
    return;
  }
  if (message.hub == name && message.epoch == epoch) {
    if (kind == PayloadKind::Message) ++stats.ownIgnored;
    return;
  }
  if (kind == PayloadKind::Report) {
    if (onBroadcast) Reported(message);
    return;
  }
  if (Sender* sender = StateOf(message.hub)) {
    Stream& stream = onBroadcast ? sender->broadcast : sender->direct;
    if (!Follow(stream, sender, message.epoch, message.sequence, false)) {
      ++stats.duplicates;
      return;
    }
  }
  ++stats.received;
  if (hub != nullptr && hub->RelayReceive) {
    auto handler = hub->RelayReceive;  // it may replace itself
    handler(message);
  }
}

bool Hub::Impl::Follow(Stream& stream, Sender* sender, uint64_t from, uint64_t sequence,
                       bool report) {
  if (stream.epoch != from) {
    // A sender not seen before, or a new instance of it: followed from here.
    stream.epoch = from;
    stream.last = sequence;
    return true;
  }
  if (sequence > stream.last) {
    const uint64_t gap = sequence - stream.last;  // at least 1
    if (gap > kImplausibleJump) {
      ++stats.resets;  // not a sender's real numbers: followed anew, nothing counted
    } else {
      // A message counts what is missing before it; a report up to and with the number it names.
      const uint64_t missing = report ? gap : gap - 1;
      stats.missed += missing;
      if (sender != nullptr) sender->missed += missing;
    }
    stream.last = sequence;
    return true;
  }
  if (stream.last - sequence > kImplausibleJump) {
    ++stats.resets;  // a number far behind: the state was forged or is stale; followed anew
    stream.last = sequence;
    return true;
  }
  return false;  // one already seen (a report naming it is no news either)
}

void Hub::Impl::Reported(const RelayMessage& message) {
  Report report;
  if (!DecodeReport(message.text, report)) {
    ++stats.undecodable;
    return;
  }
  ++stats.reports;
  Sender* sender = StateOf(message.hub);
  if (sender == nullptr) return;
  // A stream not followed yet starts at what the report names: nothing before it is known.
  Follow(sender->broadcast, sender, message.epoch, report.broadcast, true);
  for (const auto& [target, sequence] : report.direct)
    if (target == name) Follow(sender->direct, sender, message.epoch, sequence, true);
}

Hub::Impl::Sender* Hub::Impl::StateOf(const std::string& sender) {
  if (sender == name) return nullptr;  // a namesake: another instance under this hub's name
  if (peers.count(sender) != 0) return &senders[sender];
  // Not in the live listing (yet): a sender that has just joined, or a forgery. Raised all the
  // same; followed as one of a few candidates until a listing (asked for sooner, at most once a
  // heartbeat for such senders) tells.
  ++stats.unknownSenders;
  const auto now = Clock::now();
  if (now - lastUnknownRefresh > options.heartbeat) {
    lastUnknownRefresh = now;
    RefreshDirectory();
  }
  const auto found = candidates.find(sender);
  if (found != candidates.end()) return &found->second;
  if (candidates.size() >= kCandidates) return nullptr;
  return &candidates[sender];
}

}  // namespace tolvern::cluster
