// The server side's receive path as the connections run it: each connection's partial-frame
// buffer turns its arrivals into messages, which wait in the thread's inbound queue with their
// connection (tagged with the endpoint that owns it); RaiseMessages takes them as a batch, in
// arrival order or from the connections in turn, and leaves what it does not take (a failing
// handler, its time budget) first for the next. Three connections (two of endpoint A, one of
// endpoint B) receive arbitrary bytes in an arbitrary interleaving. The input is
//   [limit selector] [event count k] [k events] stream...
// An event byte's top two bits pick connection 0, 1 or 2, which receives the next (low six
// bits) bytes of the stream, or 3: a batch, whose low bits say: bit 0, take only half of what
// waits; bit 1, after its first message, feed connection (bits 2-3) the next 8 x (bits 4-5)
// bytes and take a batch inside it (a RaiseMessages inside a handler). At the end endpoint A
// closes, dropping its queued messages, and the rest is taken.
// Every connection's messages must arrive exactly once, in order, as when its bytes are fed
// whole to one buffer; A's may lose only a tail (what it dropped on closing); B's arrive whole.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "messages/frame_buffer.h"
#include "server/inbound_queue.h"
#include "tolvern/message.h"

using namespace tolvern;
using namespace tolvern::fuzz;

namespace {

// Two endpoints, known to the queue only by these tags.
const char kEndpointA = 'A';
const char kEndpointB = 'B';

struct Connection {
  std::string clientId;
  const void* owner;
  FrameBuffer buffer;
  std::string received;  // everything it was fed, for the whole-stream expectation
  std::shared_ptr<mglobal::InboundSource> source;
};

std::vector<MessageValue> FeedWhole(std::string_view bytes, const std::string& clientId,
                                    int64_t limit) {
  FrameBuffer buffer;
  buffer.SetLimit(limit);
  std::vector<std::shared_ptr<CMessage>> out;
  buffer.Feed(bytes, clientId, out);
  std::vector<MessageValue> values;
  for (const auto& m : out) values.push_back(Snapshot(*m));
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  EventInput input;
  if (!SplitEventInput(data, size, input)) return 0;
  const int64_t limit = input.limit;

  Connection connections[3] = {{"127.0.0.1:20001", &kEndpointA, {}, {}, nullptr},
                               {"127.0.0.1:-15536", &kEndpointA, {}, {}, nullptr},
                               {"10.0.0.7:1043", &kEndpointB, {}, {}, nullptr}};
  for (auto& c : connections) {
    c.buffer.SetLimit(limit);
    c.source = std::make_shared<mglobal::InboundSource>(c.owner, nullptr);
  }

  // Nothing of an earlier input stays.
  mglobal::DropQueuedMessages(&kEndpointA);
  mglobal::DropQueuedMessages(&kEndpointB);
  std::vector<mglobal::TakenMessage> delivered;
  const auto receive = [&](Connection& c, std::string_view bytes) {
    std::vector<std::shared_ptr<CMessage>> out;
    c.buffer.Feed(bytes, c.clientId, out);
    for (auto& m : out) mglobal::QueueMessage(c.source, std::move(m));
    c.received.append(bytes);
  };
  const auto takeAll = [&] {
    mglobal::RaiseBatch batch;
    for (mglobal::TakenMessage m; batch.Next(m);) delivered.push_back(std::move(m));
  };

  for (std::size_t i = 0; i < input.eventCount; ++i) {
    const unsigned target = input.events[i] >> 6;
    const std::size_t low = input.events[i] & 0x3f;
    if (target < 3) {
      receive(connections[target], input.Next(low));
      continue;
    }
    const std::size_t waiting = mglobal::QueuedMessageCount();
    const std::size_t wanted = low % 2 ? waiting / 2 : waiting;
    mglobal::RaiseBatch batch;
    std::size_t took = 0;
    for (mglobal::TakenMessage m; took < wanted && batch.Next(m); ++took) {
      delivered.push_back(std::move(m));
      if (took == 0 && (low & 2) != 0) {
        receive(connections[((low >> 2) & 3) % 3], input.Next(8 * (low >> 4)));
        takeAll();
      }
    }
    Require(took == wanted, "a batch gave out fewer messages than waited when it was made");
  }
  receive(connections[0], input.Rest());

  const std::size_t queued = mglobal::QueuedMessageCount();
  mglobal::DropQueuedMessages(&kEndpointA);
  const std::size_t droppedOfA = queued - mglobal::QueuedMessageCount();
  const std::size_t before = delivered.size();
  takeAll();
  for (std::size_t i = before; i < delivered.size(); ++i)
    Require(delivered[i].source->Owner() == &kEndpointB,
            "a closed endpoint's message stayed in the queue");
  Require(mglobal::QueuedMessageCount() == 0, "the queue is not empty after it was taken");

  std::size_t missingOfA = 0;
  for (const auto& c : connections) {
    const std::vector<MessageValue> expected = FeedWhole(c.received, c.clientId, limit);
    std::vector<MessageValue> got;
    for (const auto& m : delivered) {
      Require(m.message != nullptr, "an absent message in the queue");
      if (m.message->FromClient() != c.clientId) continue;
      Require(m.source->Owner() == c.owner, "a message is tagged with the wrong endpoint");
      got.push_back(Snapshot(*m.message));
    }
    const bool complete = got == expected;
    const bool prefix =
        got.size() <= expected.size() && std::equal(got.begin(), got.end(), expected.begin());
    Require(c.owner == &kEndpointA ? prefix : complete,
            "a connection's messages were lost, repeated or reordered on the way to the host",
            c.clientId + ": got " + std::to_string(got.size()) + " of " +
                std::to_string(expected.size()));
    if (c.owner == &kEndpointA) missingOfA += expected.size() - got.size();
  }
  Require(missingOfA == droppedOfA, "endpoint A lost other messages than those it dropped");
  return 0;
}
