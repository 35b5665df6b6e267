// Frame finding on an arbitrary byte stream cut at arbitrary places. The input is
//   [limit selector] [cut count k] [k chunk lengths] stream...
// (selector 0: the default limit, otherwise 9 + selector bytes; each chunk length is one
// byte, what is left of the stream after the chunks is the last chunk).
// - FrameBuffer fed the chunks, fed the stream whole and fed it one byte at a time gives the
//   same messages, held bytes and drop counts, and agrees with a naive reference scan;
// - GetMessagesFromStream of each chunk and of the whole stream agrees with a naive split,
//   never raises, and where every piece parses on its own FrameBuffer finds the same messages.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "messages/frame_buffer.h"
#include "support/frame_buffer_probe.h"
#include "support/frame_split.h"
#include "tolvern/error.h"
#include "tolvern/message.h"

using namespace tolvern;
using namespace tolvern::fuzz;

namespace {

constexpr std::string_view kFrom = "127.0.0.1:-15536";

struct Outcome {
  std::vector<MessageValue> messages;
  std::string held;
  uint64_t dropped = 0;
  uint64_t oversized = 0;
  bool operator==(const Outcome& o) const {
    return messages == o.messages && held == o.held && dropped == o.dropped &&
           oversized == o.oversized;
  }
};

std::string Describe(const Outcome& o) {
  std::string out = std::to_string(o.messages.size()) + " messages, held " +
                    std::to_string(o.held.size()) + " bytes, dropped " + std::to_string(o.dropped) +
                    ", oversized " + std::to_string(o.oversized);
  for (const auto& m : o.messages) out += "\n  " + fuzz::Describe(m);
  return out;
}

Outcome Feed(const std::vector<std::string_view>& chunks, std::size_t limit) {
  FrameBuffer buffer;
  buffer.SetLimit(static_cast<int64_t>(limit));
  std::vector<std::shared_ptr<CMessage>> out;
  for (std::string_view chunk : chunks) {
    try {
      buffer.Feed(chunk, std::string(kFrom), out);
    } catch (const std::exception& e) {
      Finding("FrameBuffer::Feed raised", e.what());
    }
    Require(buffer.Size() < limit, "the held partial frame reached the limit");
    Require(FrameBufferProbe::Held(buffer).empty() ||
                FrameBufferProbe::Held(buffer).substr(0, 1) == "<",
            "the held bytes do not start a frame");
  }
  Outcome o;
  for (const auto& m : out) o.messages.push_back(Snapshot(*m));
  o.held = std::string(FrameBufferProbe::Held(buffer));
  o.dropped = buffer.DroppedCandidates();
  o.oversized = buffer.DroppedOversized();
  return o;
}

// The splitting rules of FrameBuffer applied naively to the whole stream, with nothing kept
// between arrivals.
Outcome Reference(std::string_view s, std::size_t limit) {
  Outcome o;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = s.find("<!", pos);
    if (start == std::string_view::npos) {
      if (s.back() == '<') o.held = "<";
      break;
    }
    const std::size_t end = s.find("!>", start + 2);
    if (end != std::string_view::npos && end + 2 - start <= limit) {
      bool overflowed = false;
      std::optional<MessageValue> m =
          ReferenceMessage(s.substr(start, end + 2 - start), overflowed);
      if (m) {
        m->fromClient = std::string(kFrom);
        o.messages.push_back(*m);
      } else {
        ++o.dropped;
      }
      pos = end + 2;
    } else if (s.size() - start >= limit) {
      ++o.oversized;
      pos = start + limit;
    } else {
      o.held = std::string(s.substr(start));
      break;
    }
  }
  return o;
}

// GetMessagesFromStream by its definition.
std::vector<std::string> ReferenceSplit(std::string_view s) {
  if (s.size() < 10) return {std::string(s)};
  const auto pieces = Split(s, "!>");
  std::vector<std::string> out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (Trim(pieces[i]).empty()) continue;
    out.push_back(std::string(pieces[i]) + (i + 1 < pieces.size() ? "!>" : ""));
  }
  return out;
}

std::vector<std::string> SplitArrival(std::string_view s) {
  try {
    const Collection<std::string> pieces = testsupport::GetMessagesFromStream(s);
    return std::vector<std::string>(pieces.begin(), pieces.end());
  } catch (const std::exception& e) {
    Finding("GetMessagesFromStream raised", e.what());
  }
}

// GetMessagesFromStream agrees with its definition; when each of its pieces parses on its own,
// FrameBuffer finds exactly those messages in the same text.
void CheckSplit(std::string_view s) {
  const std::vector<std::string> pieces = SplitArrival(s);
  Require(pieces == ReferenceSplit(s), "GetMessagesFromStream disagrees with its definition");
  std::vector<MessageValue> parsed;
  for (const auto& piece : pieces) {
    CMessage m;
    try {
      if (!m.ParseStream(piece)) return;
    } catch (const Error&) {
      return;
    }
    m.FromClient(std::string(kFrom));
    parsed.push_back(Snapshot(m));
  }
  Require(Feed({s}, static_cast<std::size_t>(FrameBuffer::kDefaultLimit)).messages == parsed,
          "FrameBuffer and GetMessagesFromStream find different frames in one arrival");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t limit = data[0] == 0 ? static_cast<std::size_t>(FrameBuffer::kDefaultLimit)
                                         : 9 + static_cast<std::size_t>(data[0]);
  const std::size_t cuts = std::min<std::size_t>(data[1], size - 2);
  const uint8_t* lengths = data + 2;
  const std::string stream(reinterpret_cast<const char*>(data + 2 + cuts), size - 2 - cuts);

  std::vector<std::string_view> chunks;
  std::size_t from = 0;
  for (std::size_t i = 0; i < cuts; ++i) {
    const std::size_t length = std::min<std::size_t>(lengths[i], stream.size() - from);
    chunks.push_back(std::string_view(stream).substr(from, length));
    from += length;
  }
  chunks.push_back(std::string_view(stream).substr(from));

  const Outcome whole = Feed({stream}, limit);
  const Outcome reference = Reference(stream, limit);
  Require(whole == reference, "FrameBuffer disagrees with the reference scan",
          "got " + Describe(whole) + "\nexpected " + Describe(reference));
  const Outcome chunked = Feed(chunks, limit);
  Require(chunked == whole, "FrameBuffer results depend on how the stream is cut",
          "chunked " + Describe(chunked) + "\nwhole " + Describe(whole));
  if (stream.size() <= 4096) {
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < stream.size(); ++i)
      bytes.push_back(std::string_view(stream).substr(i, 1));
    Require(Feed(bytes, limit) == whole, "FrameBuffer fed one byte at a time differs");
  }

  CheckSplit(stream);
  for (std::string_view chunk : chunks) CheckSplit(chunk);
  return 0;
}
