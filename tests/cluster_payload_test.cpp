// The payload of a relayed message: every field carried binary safe, and anything that is not
// exactly a payload refused.
#include <gtest/gtest.h>

#include <string>

#include "cluster/payload.h"
#include "support/error_matchers.h"

using tolvern::cluster::DecodePayload;
using tolvern::cluster::EncodePayload;
using tolvern::cluster::RelayMessage;

namespace {

// Checks the encoding of relayed messages from both sides: what EncodePayload writes must come
// back unchanged through DecodePayload, and bytes altered or cut by hand must be refused. The
// tests start from one sample message with awkward values and change a single thing at a time, so
// a failure points at one rule. Some edits use fixed byte offsets, so a change to the header
// layout has to be carried over to them.
constexpr int32_t kInvalid = tolvern::errc::kInvalidCall;

RelayMessage Sample() {
  RelayMessage m;
  m.hub = "hub-a";
  m.fromClient = "10.0.0.7:-15536";
  m.toClient = "10.0.0.9:1043";
  m.messageId = -7;
  m.broadcast = true;
  // 309 bytes in all, so the length does not fit in one byte, with a NUL, line ends and frame-like
  // marks inside.
  m.text = std::string("a\0b!>\r\n<!", 9) + std::string(300, '\xff');
  // The bytes of both numbers differ from one another, so a swapped or dropped byte shows; the
  // sequence also has its top bit set.
  m.epoch = 0x0123456789abcdefULL;
  m.sequence = 0xfedcba9876543210ULL;
  return m;
}

// A field added to RelayMessage needs a line here and a value in Sample, or its loss would go
// unnoticed.
void ExpectSame(const RelayMessage& a, const RelayMessage& b) {
  EXPECT_EQ(a.hub, b.hub);
  EXPECT_EQ(a.fromClient, b.fromClient);
  EXPECT_EQ(a.toClient, b.toClient);
  EXPECT_EQ(a.messageId, b.messageId);
  EXPECT_EQ(a.broadcast, b.broadcast);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.epoch, b.epoch);
  EXPECT_EQ(a.sequence, b.sequence);
}

TEST(RelayPayloadTest, RoundTripsEveryFieldBinarySafe) {
  RelayMessage m = Sample();
  RelayMessage back;
  ASSERT_TRUE(DecodePayload(EncodePayload(m), back));
  ExpectSame(m, back);

  m.fromClient.clear();
  m.toClient.clear();
  m.text.clear();
  m.broadcast = false;
  m.messageId = 2147483647;
  const std::string payload = EncodePayload(m);
  // With the other variable parts empty, the size is the fixed header plus the 5 bytes of "hub-a".
  EXPECT_EQ(payload.size(), tolvern::cluster::kPayloadHeaderSize + m.hub.size());
  EXPECT_EQ(payload.substr(0, 4), "TVR1");
  // back still holds the first message, so decoding must overwrite its texts and flag with empty
  // and false.
  ASSERT_TRUE(DecodePayload(payload, back));
  ExpectSame(m, back);
}

TEST(RelayPayloadTest, RefusesEverythingThatIsNotExactlyAPayload) {
  const std::string good = EncodePayload(Sample());
  RelayMessage out;
  // Tries every shorter length, from nothing at all to one byte missing.
  for (std::size_t size = 0; size < good.size(); ++size)
    EXPECT_FALSE(DecodePayload(good.substr(0, size), out)) << "cut to " << size;
  EXPECT_FALSE(DecodePayload(good + "x", out));

  auto altered = [&](std::size_t at, char value) {
    std::string copy = good;
    copy[at] = value;
    return copy;
  };
  EXPECT_FALSE(DecodePayload(altered(0, 'X'), out));      // format
  EXPECT_FALSE(DecodePayload(altered(3, '2'), out));      // version
  EXPECT_FALSE(DecodePayload(altered(4, '\x11'), out));   // a flag this version does not know
  EXPECT_FALSE(DecodePayload(altered(4, '\x06'), out));   // a report and an event at once
  EXPECT_FALSE(DecodePayload(altered(4, '\x09'), out));   // a MAC flagged, none there
  EXPECT_FALSE(DecodePayload(altered(31, '\x7f'), out));  // a text length past the end
  RelayMessage noHub = Sample();
  // One byte long, so that clearing one length byte makes it empty. The sender's length then goes
  // from 15 to 16, the total still adds up, and just the rule against an empty hub can refuse it.
  noHub.hub = "x";
  std::string empty = EncodePayload(noHub);
  empty[26] = 0;  // hub length 0, the byte counted as the sender's
  empty[28] = static_cast<char>(empty[28] + 1);
  EXPECT_FALSE(DecodePayload(empty, out));
}

TEST(RelayPayloadTest, EncodeRefusesWhatCannotTravel) {
  RelayMessage m = Sample();
  m.hub.clear();
  EXPECT_TOLVERN_ERROR(EncodePayload(m), kInvalid);
  m = Sample();
  // One more than two bytes can count; a length cut to 16 bits would become 0. The 65535 below is
  // the largest that must still pass.
  m.fromClient.assign(65536, 'x');
  EXPECT_TOLVERN_ERROR(EncodePayload(m), kInvalid);
  m.fromClient.assign(65535, 'x');
  RelayMessage back;
  EXPECT_TRUE(DecodePayload(EncodePayload(m), back));
}

}  // namespace
