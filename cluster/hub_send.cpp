// Hub, what goes to Redis: every payload numbered and (with a cluster secret) signed, published
// on its channel or added to its capped stream, and counted as sent only once Redis answered it;
// the heartbeat's report of the last numbers; and, in streams mode, the reads of this hub's
// streams, resumed after a relink from the last entry read.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hub_impl.h"

namespace tolvern::cluster {
namespace {

constexpr std::chrono::milliseconds kStreamBlock{1000};  // an XREAD's longest wait in Redis
constexpr const char* kStreamBatch = "1000";             // entries an XREAD takes at the most
constexpr const char* kPayloadField = "p";               // a stream entry's one field

}  // namespace

std::string Hub::Impl::ChannelOf(const std::string& scope) const {
  return channelPrefix + scope;
}

std::string Hub::Impl::StreamOf(const std::string& scope) const {
  return prefix + "stream:" + scope;
}

std::string Hub::Impl::Signed(std::string payload, const std::string& scope) const {
  return options.secret.empty() ? payload : SignPayload(std::move(payload), scope, options.secret);
}

std::string Hub::Impl::MemberPayload(char kind, const std::string& clientId) const {
  RelayMessage event;
  event.hub = name;
  event.epoch = epoch;
  event.toClient = clientId;
  event.text.assign(1, kind);
  return Signed(EncodePayload(event, PayloadKind::Member), membersScope);
}

bool Hub::Impl::Publish(const std::string& scope, RelayMessage& message, uint64_t& counter) {
  message.hub = name;
  message.epoch = epoch;
  message.sequence = counter + 1;
  std::string payload = Signed(EncodePayload(message), scope);  // may refuse: no number used
  counter = message.sequence;
  const bool broadcast = message.toClient.empty();
  auto dropped = [this, broadcast] {
    ++stats.publishDropped;
    if (broadcast) ++stats.broadcastsDropped;
  };
  if (left || !claimed) {
    dropped();
    return false;
  }
  ++stats.publishPending;
  // A send the link refuses at once is counted at once; its handler, told later, then counts
  // nothing more.
  auto refused = std::make_shared<bool>(false);
  std::weak_ptr<Impl> weak = shared_from_this();
  const bool sent =
      SendPayload(scope, std::move(payload),
                  [weak, broadcast, refused, dropped](bool taken, const RedisReply& reply) {
                    auto self = weak.lock();
                    if (!self || *refused) return;
                    --self->stats.publishPending;
                    if (!taken) {
                      dropped();
                      return;
                    }
                    ++self->stats.published;
                    ++(broadcast ? self->stats.broadcastsPublished : self->stats.messagesPublished);
                    // A targeted send has one hub to hear it: Redis says whether it was there.
                    if (!broadcast && reply.type == RedisReply::Type::Integer && reply.integer == 0)
                      ++self->stats.unheard;
                  });
  if (!sent) {
    *refused = true;
    --stats.publishPending;
    dropped();
  }
  return sent;
}

bool Hub::Impl::SendPayload(const std::string& scope, std::string payload,
                            std::function<void(bool taken, const RedisReply& reply)> answered) {
  std::vector<std::string> command;
  RedisReply::Type taken = RedisReply::Type::Integer;
  if (options.streams && scope != membersScope) {
    command = {
        "XADD", StreamOf(scope), "MAXLEN",          "~", std::to_string(options.streamLength),
        "*",    kPayloadField,   std::move(payload)};
    taken = RedisReply::Type::String;  // the entry's ID
  } else {
    command = {"PUBLISH", ChannelOf(scope), std::move(payload)};
  }
  RedisLink::ReplyHandler handler;
  if (answered)
    handler = [answered = std::move(answered), taken](const RedisReply& reply) {
      answered(reply.type == taken, reply);
    };
  return link->Command(std::move(command), std::move(handler));
}

void Hub::Impl::PublishReport() {
  // Streams keep what was sent: a reader finds every gap in the entries themselves.
  if (options.streams || left || !claimed || !link->CommandsReady()) return;
  Report report;
  report.broadcast = broadcastSequence;
  // Every peer, also one not sent to yet: it then knows where this hub's numbers to it start.
  for (const std::string& peer : peers) {
    const auto found = directSequence.find(peer);
    report.direct.emplace_back(peer, found == directSequence.end() ? 0 : found->second);
  }
  RelayMessage message;
  message.hub = name;
  message.epoch = epoch;
  message.text = EncodeReport(report);
  SendPayload(broadcastScope, Signed(EncodePayload(message, PayloadKind::Report), broadcastScope),
              nullptr);
}

void Hub::Impl::StartStreams() {
  if (!options.streams || !broadcastRead.empty() || startingStreams) return;
  // Read from the moment the hub first came up: entries are numbered by Redis's clock, and TIME
  // goes before the announcement on the same connection, so all that is sent once the hub is
  // up comes after it (a few entries of that same millisecond from before may come too).
  startingStreams = true;
  std::weak_ptr<Impl> weak = shared_from_this();
  link->Command({"TIME"}, [weak](const RedisReply& reply) {
    auto self = weak.lock();
    if (!self) return;
    self->startingStreams = false;
    if (reply.type != RedisReply::Type::Array || reply.elements.size() != 2) return;
    const std::string& seconds = reply.elements[0].text;
    const std::string& micros = reply.elements[1].text;
    if (seconds.empty() || seconds.size() > 12 || micros.size() > 6 ||
        seconds.find_first_not_of("0123456789") != std::string::npos)
      return;
    const uint64_t ms = std::stoull(seconds) * 1000 + std::stoull("0" + micros) / 1000;
    self->broadcastRead = self->directRead =
        std::to_string(ms == 0 ? 0 : ms - 1) + "-18446744073709551615";
    self->ReadStreams();
  });
}

void Hub::Impl::ReadStreams() {
  if (!options.streams || reading || left || !link || !link->ReadsReady()) return;
  if (broadcastRead.empty()) return StartStreams();
  reading = true;
  std::weak_ptr<Impl> weak = shared_from_this();
  const bool sent = link->Read(
      {"XREAD", "COUNT", kStreamBatch, "BLOCK", std::to_string(kStreamBlock.count()), "STREAMS",
       StreamOf(broadcastScope), StreamOf(directScope), broadcastRead, directRead},
      [weak](const RedisReply& reply) {
        if (auto self = weak.lock()) self->StreamsRead(reply);
      },
      kStreamBlock);
  if (!sent) reading = false;
}

void Hub::Impl::StreamsRead(const RedisReply& reply) {
  reading = false;
  if (reply.type == RedisReply::Type::None || reply.type == RedisReply::Type::Error)
    return;                        // read again once the link is back (or at the next heartbeat)
  auto self = shared_from_this();  // a handler may destroy the Hub meanwhile
  if (reply.type == RedisReply::Type::Array) {
    for (const RedisReply& stream : reply.elements) {
      if (stream.elements.size() != 2) continue;
      const bool broadcast = stream.elements[0].text == StreamOf(broadcastScope);
      const std::string& scope = broadcast ? broadcastScope : directScope;
      for (const RedisReply& entry : stream.elements[1].elements) {
        if (entry.elements.size() != 2) continue;
        (broadcast ? broadcastRead : directRead) = entry.elements[0].text;
        const auto& fields = entry.elements[1].elements;
        for (std::size_t f = 0; f + 1 < fields.size(); f += 2)
          if (fields[f].text == kPayloadField) Received(scope, fields[f + 1].text);
        if (!link || hub == nullptr) return;
      }
    }
  }
  ReadStreams();
}

}  // namespace tolvern::cluster
