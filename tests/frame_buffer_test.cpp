// The partial-frame buffer: frames found in the byte stream, independent of how it is cut.
#include "messages/frame_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "messages/record_cost.h"
#include "support/frame_buffer_probe.h"
#include "support/frame_split.h"

using namespace tolvern;

namespace {

struct Got {
  int32_t id;
  bool broadcast;
  std::string text;
  bool operator==(const Got& o) const {
    return std::tie(id, broadcast, text) == std::tie(o.id, o.broadcast, o.text);
  }
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{" << g.id << ", " << g.broadcast << ", \"" << g.text << "\"}";
}

struct Outcome {
  std::vector<Got> messages;
  uint64_t dropped = 0;
  uint64_t oversized = 0;
  std::string held;
};

// How the arrivals are handed to the buffer: as views (copied in), or given up (FeedOwned) in
// buffers that fit them or that have twice the room.
enum class Arrivals { kViews, kOwned, kOwnedRoomy };

// Feeds `stream` cut at the given offsets (ascending) and collects what comes out.
Outcome FeedCut(const std::string& stream, const std::vector<std::size_t>& cuts, int64_t limit = 0,
                Arrivals arrivals = Arrivals::kViews,
                FrameBuffer::ReserveGrowingText grow = nullptr) {
  FrameBuffer buffer;
  buffer.SetLimit(limit);
  buffer.SetReserveGrowingText(grow);
  std::vector<std::shared_ptr<CMessage>> out;
  auto feed = [&](std::string_view piece) {
    if (arrivals == Arrivals::kViews) {
      buffer.Feed(piece, "peer:1", out);
      return;
    }
    std::string owned;
    if (arrivals == Arrivals::kOwnedRoomy) owned.reserve(2 * piece.size());
    owned.append(piece);
    buffer.FeedOwned(std::move(owned), "peer:1", out);
  };
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    feed(std::string_view(stream).substr(from, cut - from));
    from = cut;
  }
  feed(std::string_view(stream).substr(from));
  Outcome o;
  for (const auto& m : out) {
    EXPECT_EQ(m->FromClient(), "peer:1");
    o.messages.push_back({m->MessageID(), m->Broadcast(), m->Message()});
  }
  o.dropped = buffer.DroppedCandidates();
  o.oversized = buffer.DroppedOversized();
  o.held = std::string(FrameBufferProbe::Held(buffer));
  EXPECT_EQ(buffer.Size(), o.held.size());
  return o;
}

// Ways to reserve a long frame's whole text: room for all of it, room for 96 KiB only (the text
// regrows past it), and none (declined: the frame is held in pieces).
bool ReserveAll(std::string& text, std::size_t most) {
  text.reserve(std::min<std::size_t>(most, 16 << 20));
  return true;
}
bool ReserveLittle(std::string& text, std::size_t most) {
  text.reserve(std::min<std::size_t>(most, 96 << 10));
  return true;
}
bool ReserveNone(std::string&, std::size_t) {
  return false;
}

std::vector<std::size_t> Every(std::size_t size, std::size_t step) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = step; at < size; at += step) cuts.push_back(at);
  return cuts;
}

void ExpectSame(const Outcome& a, const Outcome& b, const std::string& what) {
  EXPECT_EQ(a.messages, b.messages) << what;
  EXPECT_EQ(a.dropped, b.dropped) << what;
  EXPECT_EQ(a.oversized, b.oversized) << what;
  EXPECT_EQ(a.held, b.held) << what;
}

// The rule written plainly over the whole stream, for comparison: outside a frame skip to the
// next "<!"; a frame ends at the first "!>" after its "<!"; a frame longer than the limit is
// dropped and the search resumes `limit` bytes after its start.
Outcome Reference(const std::string& t, std::size_t limit) {
  Outcome o;
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t s = t.find("<!", pos);
    if (s == std::string::npos) {
      if (t.back() == '<') o.held = "<";
      break;
    }
    const std::size_t e = t.find("!>", s + 2);
    if (e != std::string::npos && e + 2 - s <= limit) {
      CMessage m;
      bool ok = false;
      try {
        ok = m.ParseStream(t.substr(s, e + 2 - s));
      } catch (const Error&) {
      }
      if (ok) {
        o.messages.push_back({m.MessageID(), m.Broadcast(), m.Message()});
      } else {
        ++o.dropped;
      }
      pos = e + 2;
    } else if (t.size() - s >= limit) {
      ++o.oversized;
      pos = s + limit;
    } else {
      o.held = t.substr(s);
      break;
    }
  }
  return o;
}

const std::string kRPCText = "7{\\,\\}45296527{\\,\\}a\\,\\12\\,\\{\\,\\}{\\,\\}{\\,\\}";

// Valid frames, garbage between them, a text holding "<!", one holding "!>", candidates that do
// not parse, whitespace inside and between frames, a partial frame at the end.
const std::string kMixed = std::string("garbage  ") +      //
                           "<!010420hello!>" +             // 1042 hello
                           "   " +                         //
                           "<!010010a<!b!>" +              // 1001 "a<!b"
                           "<!010010x!>tail!>" +           // 1001 "x"; "tail!>" is stray
                           "<!9e+990boom!>" +              // overflows: dropped
                           "<!short!>" +                   // too short: dropped
                           "<!010011  spaced  !>" +        // 1001 broadcast "  spaced  "
                           "<<!010020<x!>" +               // the first "<" is stray
                           "!> \r\n" +                     //
                           "<!000010" + kRPCText + "!>" +  // a call
                           "<!>010030z!>" +                // "!>" of "<!>" is not an end
                           "<!010040end!>" +               //
                           "<!01005";                      // still open

const std::vector<Got> kMixedMessages = {
    {1042, false, "hello"}, {1001, false, "a<!b"}, {1001, false, "x"}, {1001, true, "  spaced  "},
    {1002, false, "<x"},    {1, false, kRPCText},  {0, true, "0z"},    {1004, false, "end"},
};

}  // namespace

TEST(FrameBuffer, MixedStreamWholeGivesTheFrames) {
  const Outcome whole = FeedCut(kMixed, {});
  EXPECT_EQ(whole.messages, kMixedMessages);
  EXPECT_EQ(whole.dropped, 2u);
  EXPECT_EQ(whole.oversized, 0u);
  EXPECT_EQ(whole.held, "<!01005");
  ExpectSame(Reference(kMixed, FrameBuffer::kDefaultLimit), whole, "reference");
}

TEST(FrameBuffer, MixedStreamSameUnderEveryChunking) {
  const Outcome whole = FeedCut(kMixed, {});
  struct Chunking {
    std::string what;
    std::vector<std::size_t> cuts;
  };
  std::vector<Chunking> chunkings = {
      {"10-byte pieces", Every(kMixed.size(), 10)},
      {"3-byte pieces", Every(kMixed.size(), 3)},
      {"one byte at a time", Every(kMixed.size(), 1)},
  };
  // Two parts, cut at every position: this cuts every "<!" and "!>" between their characters.
  for (std::size_t at = 1; at < kMixed.size(); ++at)
    chunkings.push_back({"two parts at " + std::to_string(at), {at}});
  // Every "<!" and "!>" cut at once.
  std::vector<std::size_t> markers;
  for (std::size_t at = 1; at < kMixed.size(); ++at)
    if ((kMixed[at - 1] == '<' && kMixed[at] == '!') ||
        (kMixed[at - 1] == '!' && kMixed[at] == '>'))
      markers.push_back(at);
  chunkings.push_back({"every marker cut", markers});

  for (const auto& c : chunkings) ExpectSame(whole, FeedCut(kMixed, c.cuts), c.what);
}

// Random streams of frames and debris, cut at random, with and without a small limit: every
// chunking gives what the plain rule gives for the whole stream.
TEST(FrameBuffer, RandomChunkingsMatchTheWholeStream) {
  std::mt19937 random(424242);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  const std::string debris[] = {"<", "!", ">", "<!", "!>", " ", "  \t", "x", "<<", "!!", "0"};
  for (int round = 0; round < 400; ++round) {
    std::string stream;
    for (int parts = 5 + pick(30); parts > 0; --parts) {
      if (pick(2) == 0) {
        CMessage m;
        m.MessageID(1001 + pick(5));
        m.Broadcast(pick(2) == 0);
        std::string text(static_cast<std::size_t>(pick(40)), 'a');
        for (auto& ch : text) ch = "ab <!>{}\\"[pick(9)];
        m.Message(text);
        stream += m.CreateStream();
      } else {
        stream += debris[pick(static_cast<int>(std::size(debris)))];
      }
    }
    const std::size_t limit = round % 2 ? 30 + static_cast<std::size_t>(pick(40))
                                        : static_cast<std::size_t>(FrameBuffer::kDefaultLimit);
    const Outcome expected = Reference(stream, limit);
    ExpectSame(expected, FeedCut(stream, {}, static_cast<int64_t>(limit)), "whole: " + stream);
    for (int k = 0; k < 4; ++k) {
      std::vector<std::size_t> cuts;
      for (std::size_t at = 1 + static_cast<std::size_t>(pick(12)); at < stream.size();
           at += 1 + static_cast<std::size_t>(pick(k == 0 ? 3 : 40)))
        cuts.push_back(at);
      ExpectSame(expected, FeedCut(stream, cuts, static_cast<int64_t>(limit)), "cut: " + stream);
    }
    if (HasFailure()) break;
  }
}

TEST(FrameBuffer, LimitDropsLongFramesAndResumesAfterIt) {
  const std::string fits = "<!010010" + std::string(20, 'a') + "!>";     // 30 bytes
  const std::string tooLong = "<!010010" + std::string(21, 'b') + "!>";  // 31 bytes
  // An over-long frame whose first 30 bytes hold no end; a frame follows within it.
  const std::string hiding = "<!010010" + std::string(22, 'c') + "<!010020in!>";
  const std::string stream = fits + tooLong + hiding + "<!010030ok!>";
  for (const auto& cuts :
       {std::vector<std::size_t>{}, Every(stream.size(), 1), Every(stream.size(), 7)}) {
    const Outcome o = FeedCut(stream, cuts, 30);
    EXPECT_EQ(o.messages,
              (std::vector<Got>{
                  {1001, false, std::string(20, 'a')}, {1002, false, "in"}, {1003, false, "ok"}}));
    EXPECT_EQ(o.oversized, 2u);
    EXPECT_EQ(o.held, "");
  }

  FrameBuffer buffer;
  buffer.SetLimit(30);
  std::vector<std::shared_ptr<CMessage>> out;
  buffer.Feed("<!01001", "", out);
  for (int i = 0; i < 100; ++i) {
    buffer.Feed("z", "", out);
    EXPECT_LT(buffer.Size(), 30u);  // a partial frame never grows past the limit
  }
  EXPECT_EQ(buffer.DroppedOversized(), 1u);
  EXPECT_TRUE(out.empty());

  buffer.SetLimit(0);
  EXPECT_EQ(buffer.Limit(), FrameBuffer::kDefaultLimit);
  buffer.SetLimit(-5);
  EXPECT_EQ(buffer.Limit(), FrameBuffer::kDefaultLimit);
  buffer.SetLimit(3);
  EXPECT_EQ(buffer.Limit(), 10);
}

// A limit lowered below the partial frame held drops it at once, counted as oversized; at the
// held size too (the frame could only end past the limit). Above it, the frame stays and the
// limit applies as it grows. Either way the next frame arrives and nothing is raised.
TEST(FrameBuffer, ALimitLoweredBelowTheHeldFrameDropsItAtOnce) {
  struct Case {
    const char* what;
    std::size_t held;  // bytes of the partial frame held when the limit changes
    int64_t limit;
    bool kept;     // still held after SetLimit
    bool arrives;  // the frame, once complete, is delivered
  };
  const Case cases[] = {
      {"far below", 100, 50, false, false},
      {"one below", 100, 99, false, false},
      {"at the held size", 100, 100, false, false},
      {"one above: dropped as it grows", 100, 101, true, false},
      {"exactly the whole frame", 100, 122, true, true},
      {"the default", 100, 0, true, true},
      {"a long frame held in pieces, below", 200000, 100000, false, false},
      {"a long frame held in pieces, above", 200000, 300000, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string partial = "<!010010" + std::string(c.held - 8, 'x');
    const std::string rest = std::string(20, 'y') + "!>";  // the whole frame: held + 22 bytes
    FrameBuffer buffer;
    std::vector<std::shared_ptr<CMessage>> out;
    // Received in pieces the way a socket hands them over.
    for (std::size_t at = 0; at < partial.size(); at += 65536)
      buffer.Feed(std::string_view(partial).substr(at, 65536), "c", out);
    ASSERT_EQ(buffer.Size(), c.held);

    buffer.SetLimit(c.limit);
    EXPECT_EQ(buffer.Size(), c.kept ? c.held : 0u);
    EXPECT_EQ(buffer.DroppedOversized(), c.kept ? 0u : 1u);
    EXPECT_NO_THROW(buffer.Feed(rest + "<!010020after!>", "c", out));
    std::vector<std::string> texts;
    for (const auto& m : out) texts.push_back(m->Message().substr(0, 5));
    EXPECT_EQ(texts, c.arrives ? (std::vector<std::string>{"xxxxx", "after"})
                               : std::vector<std::string>{"after"});
    EXPECT_EQ(buffer.DroppedOversized(), c.arrives ? 0u : 1u);
    EXPECT_EQ(buffer.Size(), 0u);
  }
}

TEST(FrameBuffer, SizeValidityAndClear) {
  FrameBuffer buffer;
  std::vector<std::shared_ptr<CMessage>> out;
  EXPECT_EQ(buffer.Size(), 0u);
  buffer.Feed("  <!0104", "c", out);
  EXPECT_EQ(buffer.Size(), 6u);
  EXPECT_FALSE(testsupport::MessageBufferValid(FrameBufferProbe::Held(buffer)));
  buffer.Feed("20hel", "c", out);
  EXPECT_EQ(buffer.Size(), 11u);
  buffer.Feed("lo!", "c", out);
  buffer.Feed(">", "c", out);
  EXPECT_EQ(buffer.Size(), 0u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->Message(), "hello");
  EXPECT_EQ(out[0]->FromClient(), "c");

  // A lone "<" is held as a possible start.
  buffer.Feed("junk<", "c", out);
  EXPECT_EQ(buffer.Size(), 1u);
  buffer.Clear();
  EXPECT_EQ(buffer.Size(), 0u);
  buffer.Feed("<!010010dropped", "c", out);
  buffer.Clear();
  buffer.Feed("!><!010010kept!>", "c", out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1]->Message(), "kept");
}

TEST(FrameBuffer, LargeFrameJoinsFromPieces) {
  std::string text(20 * 1000 * 1000, 'x');
  for (std::size_t i = 0; i < text.size(); i += 997) text[i] = static_cast<char>('a' + i % 26);
  CMessage big;
  big.MessageID(1001);
  big.Message(text);
  const std::string frame = big.CreateStream() + "<!010020after!>";

  FrameBuffer buffer;
  std::vector<std::shared_ptr<CMessage>> out;
  const std::size_t piece = 1000 * 1000;
  for (std::size_t at = 0; at < frame.size(); at += piece) {
    buffer.Feed(std::string_view(frame).substr(at, piece), "big", out);
    if (at + piece < frame.size() - 15) {
      EXPECT_GT(buffer.Size(), 0u);
    }
  }
  EXPECT_EQ(buffer.Size(), 0u);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->Message(), text);
  EXPECT_EQ(out[1]->Message(), "after");
}

// A long frame arriving into the room reserved for its whole text: the buffer counts the memory
// written (whole pages), not the room; a short text comes out in storage of its own size, a
// large one keeps its room (which MessageCost does not count); a dropped frame gives it back.
TEST(FrameBuffer, AGrownFrameCountsWhatItWroteAndComesOutFitted) {
  static std::size_t reserved = 0;
  const FrameBuffer::ReserveGrowingText grow = [](std::string& text, std::size_t most) {
    text.reserve(std::min<std::size_t>(most, 64 << 20));
    reserved = text.capacity();
    return true;
  };
  for (const std::size_t size : {std::size_t{300} << 10, std::size_t{12} << 20}) {
    FrameBuffer buffer;
    buffer.SetReserveGrowingText(grow);
    std::vector<std::shared_ptr<CMessage>> out;
    const std::string text(size, 'g');
    buffer.Feed("<!010010", "c", out);
    for (std::size_t at = 0; at < size; at += 100000)
      buffer.Feed(std::string_view(text).substr(at, 100000), "c", out);
    ASSERT_GE(reserved, 64u << 20);
    EXPECT_GE(buffer.Memory(), size);
    EXPECT_LE(buffer.Memory(), size + (2 << 20) + (256 << 10)) << "the room reserved is not held";
    buffer.Feed("!>", "c", out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->Message(), text);
    EXPECT_EQ(buffer.Memory(), 0u);
    if (size < (8u << 20)) {
      EXPECT_LE(out[0]->Message().capacity(), size + 64) << "a short text is fitted";
    }
    EXPECT_LE(MessageCost(*out[0]), static_cast<int64_t>(size + (2 << 20) + 4096));

    buffer.Feed("<!010010", "c", out);
    buffer.Feed(text, "c", out);
    buffer.Clear();
    EXPECT_EQ(buffer.Memory(), 0u);
    EXPECT_EQ(FrameBufferProbe::Held(buffer), "");
  }
}

// Frames far longer than one arrival are held in pieces; whatever the cuts (an end marker split
// between pieces, arrivals of one byte), they come out as the plain rule over the whole stream
// says, decoded as a short frame would be.
TEST(FrameBuffer, LongFramesSameUnderEveryChunking) {
  auto frameOf = [](int32_t id, const std::string& text) {
    CMessage m;
    m.MessageID(id);
    m.Message(text);
    return m.CreateStream();
  };
  std::string rows;
  for (int i = 0; i < 4000; ++i) rows += "Index\\F;\\" + std::to_string(i) + "\\C;\\\\R;\\";
  std::string plain(150 * 1024, 'p');
  for (std::size_t i = 0; i < plain.size(); i += 4093) plain[i] = "<!!"[i % 3];
  const std::string rpc =
      "7{\\,\\}1{\\,\\}" + std::string(90 * 1024, 'q') + "\\,\\{\\,\\}{\\,\\}{\\,\\}";
  const std::string stream = frameOf(1001, "first") + frameOf(1002, plain) + frameOf(1003, rows) +
                             frameOf(1, rpc) + "<!9e+990" + std::string(70 * 1024, 'o') + "!>" +
                             frameOf(1004, "last") + "<!010050" + std::string(80 * 1024, 'h');

  for (const std::size_t limit :
       {static_cast<std::size_t>(FrameBuffer::kDefaultLimit), std::size_t{100} * 1024}) {
    const Outcome expected = Reference(stream, limit);
    for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7},
                                   std::size_t{65536}, std::size_t{65537}, std::size_t{300000}}) {
      const auto cuts = step == 0 ? std::vector<std::size_t>{} : Every(stream.size(), step);
      ExpectSame(expected, FeedCut(stream, cuts, static_cast<int64_t>(limit)),
                 "step " + std::to_string(step) + ", limit " + std::to_string(limit));
      // Arrivals the buffer may keep as pieces of the frame they continue.
      if (step >= 65536) {
        for (const Arrivals arrivals : {Arrivals::kOwned, Arrivals::kOwnedRoomy})
          ExpectSame(expected, FeedCut(stream, cuts, static_cast<int64_t>(limit), arrivals),
                     "given up, step " + std::to_string(step) + ", limit " + std::to_string(limit));
      }
      // Long frames arriving straight into their reserved text.
      for (const auto grow : {&ReserveAll, &ReserveLittle, &ReserveNone})
        ExpectSame(expected,
                   FeedCut(stream, cuts, static_cast<int64_t>(limit), Arrivals::kOwned, grow),
                   "grown, step " + std::to_string(step) + ", limit " + std::to_string(limit));
    }
  }

  FrameBuffer buffer;
  std::vector<std::shared_ptr<CMessage>> out;
  for (std::size_t at = 0; at < stream.size(); at += 5000)
    buffer.Feed(std::string_view(stream).substr(at, 5000), "peer:1", out);
  ASSERT_EQ(out.size(), 5u);
  ASSERT_NE(out[2]->DataSet(), nullptr);
  EXPECT_EQ(out[2]->DataSet()->CountRows(), 4000);
  ASSERT_NE(out[3]->RPC(), nullptr);
  EXPECT_EQ(out[3]->RPC()->RPCID(), 7);
  EXPECT_EQ(buffer.DroppedCandidates(), 1u);  // the ID that overflows
  EXPECT_EQ(buffer.Size(), 80u * 1024 + 8);   // the last frame has not ended
  EXPECT_EQ(FrameBufferProbe::Held(buffer), "<!010050" + std::string(80 * 1024, 'h'));
  EXPECT_FALSE(testsupport::MessageBufferValid(FrameBufferProbe::Held(buffer)));
  buffer.Feed("!>", "peer:1", out);
  EXPECT_EQ(buffer.Size(), 0u);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[5]->Message(), std::string(80 * 1024, 'h'));
}
