// The message record and its frame, the module procedures of MGlobal and the inbound queue.
#include "tolvern/message.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messages/frame_text.h"
#include "messages/packet_size.h"
#include "support/error_matchers.h"
#include "support/frame_split.h"

using namespace tolvern;

namespace {

const std::string kDataSetText = "Name\\F;\\Alice\\C;\\City\\F;\\Oslo\\C;\\\\R;\\";
// The parts are separated by {\,\}: first the RPC ID 7, then the GUID 45296527, then the
// parameters a and 12, each closed by \,\.
const std::string kRPCText = "7{\\,\\}45296527{\\,\\}a\\,\\12\\,\\{\\,\\}{\\,\\}{\\,\\}";

// Copied to a vector so that one EXPECT_EQ checks both the number of pieces and their order.
std::vector<std::string> Entries(const Collection<std::string>& c) {
  return std::vector<std::string>(c.begin(), c.end());
}

}  // namespace

TEST(Message, MessageIDRule) {
  CMessage msg;
  // 1 is the one ID accepted at or below 1000. 100000 is accepted here too, although CreateStream
  // cannot write it.
  for (int32_t id : {1, 1001, 2000000, 100000}) {
    msg.MessageID(id);
    EXPECT_EQ(msg.MessageID(), id);
  }
  msg.MessageID(1001);
  // 2 and 1000 are the two ends of the refused range; the others lie below 1.
  for (int32_t id : {0, -1, 2, 1000, INT32_MIN}) {
    try {
      msg.MessageID(id);
      ADD_FAILURE() << "accepted " << id;
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), -2147171503);
      EXPECT_EQ(e.Source(), "Tolvern.DLL");
      EXPECT_EQ(e.Description(),
                "System message ID is reserved from 1 to 1000.  The system message ID you have "
                "entered has not yet been implemented");
      EXPECT_EQ(e.HelpFile(), "");
      EXPECT_EQ(e.HelpContext(), 0);
    }
    // A refused ID must leave the last accepted one in place.
    EXPECT_EQ(msg.MessageID(), 1001);
  }
}

TEST(Message, CreateStream) {
  CMessage msg;
  EXPECT_EQ(msg.CreateStream(), "<!000000!>");  // a fresh record
  msg.MessageID(1042);
  msg.Message("hello");
  // Five digits of zero-padded ID, one broadcast digit, then the text: 01042, 0, hello. With two
  // markers of two characters each that makes 2+5+1+5+2 = 15.
  EXPECT_EQ(msg.CreateStream(), "<!010420hello!>");
  EXPECT_EQ(msg.CreateStream().size(), 15u);
  msg.MessageID(1001);
  msg.Broadcast(true);
  msg.Message("");
  EXPECT_EQ(msg.CreateStream(), "<!010011!>");
  msg.MessageID(1);
  EXPECT_EQ(msg.CreateStream(), "<!000011!>");
  // The largest ID that fills the field without overflowing it. The final 1 is the broadcast flag,
  // still set from above.
  msg.MessageID(99999);
  EXPECT_EQ(msg.CreateStream(), "<!999991!>");
}

// An ID that does not fit the five-digit field would read back as another message.
TEST(Message, CreateStreamRefusesAnIDWiderThanTheField) {
  CMessage wide;
  // The setter lets this through, so the width is checked only when the frame is built. Written
  // out, 1000000 would read back as ID 10000, flag 0 and text "0".
  wide.MessageID(100000);
  EXPECT_TOLVERN_ERROR_TEXT(wide.CreateStream(), errc::kOverflow,
                            "Overflow - Tolvern.DLL->CMessage.CreateStream()");
  CMessage negative;
  // The setter refuses negative IDs, so parsing is how the record gets one here: -1234 fills the
  // five characters, 0 is the flag and x the text.
  ASSERT_TRUE(negative.ParseStream("<!-12340x!>"));
  EXPECT_EQ(negative.MessageID(), -1234);
  EXPECT_TOLVERN_ERROR(negative.CreateStream(), errc::kOverflow);
}

TEST(Message, FramesRoundTrip) {
  struct Case {
    std::string frame;
    int32_t id;
    bool broadcast;
    std::string text;
  };
  const Case cases[] = {
      {"<!010420hello!>", 1042, false, "hello"},
      {"<!010011!>", 1001, true, ""},
      {"<!010010 a  b !>", 1001, false, " a  b "},
      {"<!010010a!>b<!c!>", 1001, false, "a!>b<!c"},  // whole, a text holding "!>" parses
      {"<!010010<!!>", 1001, false, "<!"},
  };
  for (const auto& c : cases) {
    CMessage msg;
    ASSERT_TRUE(msg.ParseStream(c.frame)) << c.frame;
    EXPECT_EQ(msg.MessageID(), c.id) << c.frame;
    EXPECT_EQ(msg.Broadcast(), c.broadcast) << c.frame;
    EXPECT_EQ(msg.Message(), c.text) << c.frame;
    // Holds byte for byte because these IDs are already zero-padded and spaces inside the text are
    // kept.
    EXPECT_EQ(msg.CreateStream(), c.frame) << c.frame;
  }
}

TEST(Message, ParseStreamReadsIDAndFlagAsNumbers) {
  struct Case {
    const char* frame;
    int32_t id;
    bool broadcast;
  };
  // The first five characters are the ID and the sixth is the flag. Text that is no number counts
  // as 0, 1.5e3 is read as 1500 and 002.5 as 2. A flag of 7 is true, while x or a space is false.
  const Case cases[] = {
      {"<!abcde0!>", 0, false},    {"<!000050!>", 5, false},    {"<!  12 1!>", 12, true},
      {"<!010017!>", 1001, true},  {"<!01001x!>", 1001, false}, {"<!01001 !>", 1001, false},
      {"<!1.5e30!>", 1500, false}, {"<!-00011!>", -1, true},    {"<!002.50!>", 2, false},
  };
  for (const auto& c : cases) {
    CMessage msg;
    ASSERT_TRUE(msg.ParseStream(c.frame)) << c.frame;
    EXPECT_EQ(msg.MessageID(), c.id) << c.frame;
    EXPECT_EQ(msg.Broadcast(), c.broadcast) << c.frame;
  }
}

TEST(Message, ParseStreamAnswersFalseAndResets) {
  // The shortest frame has ten characters, counted after the outer spaces are dropped: " <!0100!>
  // " is ten long but only eight once trimmed. Tabs and line breaks are not trimmed, so they hide
  // the markers.
  const std::string texts[] = {"",           "<!0100!>",     "<!01001!>",
                               " <!0100!> ", "x<!010010!>",  "<!010010!>x",
                               "<!010010!",  "\t<!010010!>", "<!010010!>\n"};
  for (const auto& text : texts) {
    CMessage msg;
    msg.MessageID(1001);
    msg.Broadcast(true);
    msg.Message("old");
    msg.FromClient("someone");
    // This parse succeeds and leaves a data set behind, so the null check below proves that the
    // failed parse clears it.
    ASSERT_TRUE(msg.ParseStream("<!010010" + kDataSetText + "!>"));
    EXPECT_FALSE(msg.ParseStream(text)) << text;
    EXPECT_EQ(msg.MessageID(), 0);
    EXPECT_FALSE(msg.Broadcast());
    EXPECT_EQ(msg.Message(), "");
    EXPECT_EQ(msg.FromClient(), "");
    EXPECT_EQ(msg.DataSet(), nullptr);
    EXPECT_EQ(msg.RPC(), nullptr);
  }
  CMessage spaced;
  EXPECT_TRUE(spaced.ParseStream("   <!010420 hi !>  "));
  EXPECT_EQ(spaced.Message(), " hi ");
  // The record's own text may be parsed.
  spaced.Message("<!010420again!>");
  ASSERT_TRUE(spaced.ParseStream(spaced.Message()));
  EXPECT_EQ(spaced.Message(), "again");
}

TEST(Message, ParseStreamOverflowsOnAnIDOutOfRange) {
  CMessage msg;
  msg.FromClient("someone");
  // The ID field is 9e+99, a number far beyond int32_t. That throws instead of answering false,
  // yet the record is still reset.
  EXPECT_TOLVERN_ERROR_TEXT(msg.ParseStream("<!9e+990hello!>"), errc::kOverflow,
                            "Overflow - Tolvern.DLL->CMessage.ParseStream()");
  EXPECT_EQ(msg.MessageID(), 0);
  EXPECT_EQ(msg.Message(), "");
  EXPECT_EQ(msg.FromClient(), "");
}

TEST(Message, ParseStreamDecodesCallsAndDataSets) {
  CMessage call;
  ASSERT_TRUE(call.ParseStream("<!000010" + kRPCText + "!>"));
  ASSERT_NE(call.RPC(), nullptr);
  EXPECT_EQ(call.RPC()->RPCID(), 7);
  EXPECT_EQ(call.RPC()->GUID(), "45296527");
  EXPECT_EQ(call.RPC()->RPCSender(), "");
  EXPECT_EQ(call.DataSet(), nullptr);

  CMessage notACall;
  // A text that does not decode as a call is no parse failure, so under ID 1 a caller must still
  // test RPC() for null.
  ASSERT_TRUE(notACall.ParseStream("<!000010hello!>"));
  EXPECT_EQ(notACall.RPC(), nullptr);

  CMessage data;
  ASSERT_TRUE(data.ParseStream("<!010010" + kDataSetText + "!>"));
  ASSERT_NE(data.DataSet(), nullptr);
  EXPECT_EQ(data.DataSet()->GetRow(1)->GetColumnValue("City"), "Oslo");
  EXPECT_EQ(data.RPC(), nullptr);

  CMessage dataUnderOne;
  // The ID chooses the decoder: under 1 a data set text is not tried as a data set.
  ASSERT_TRUE(dataUnderOne.ParseStream("<!000010" + kDataSetText + "!>"));
  EXPECT_EQ(dataUnderOne.DataSet(), nullptr);
  EXPECT_EQ(dataUnderOne.RPC(), nullptr);

  // Twelve characters (trimmed) ending in the row terminator are not looked at; thirteen are.
  CMessage twelve;
  // The text is fourteen characters with its two leading spaces and twelve without, so the length
  // is measured trimmed.
  ASSERT_TRUE(twelve.ParseStream("<!010010  abcd\\F;\\\\R;\\!>"));
  EXPECT_EQ(twelve.DataSet(), nullptr);
  CMessage thirteen;
  ASSERT_TRUE(thirteen.ParseStream("<!010010abcde\\F;\\\\R;\\!>"));
  ASSERT_NE(thirteen.DataSet(), nullptr);  // a stream that parses, without rows
  EXPECT_EQ(thirteen.DataSet()->CountRows(), 0);
  CMessage trailingSpace;
  // The row terminator must be the very last thing in the text: unlike the length, the ending is
  // tested untrimmed.
  ASSERT_TRUE(trailingSpace.ParseStream("<!010010" + kDataSetText + " !>"));
  EXPECT_EQ(trailingSpace.DataSet(), nullptr);
}

TEST(CheckMessageText, RefusesTheFrameEnd) {
  EXPECT_NO_THROW(detail::CheckMessageText(""));
  // Only the adjacent pair is refused. A text ending in "!" is fine, since in "d!!>" the first
  // "!>" is still the frame's own end.
  EXPECT_NO_THROW(detail::CheckMessageText("a<!b!c>d!"));
  for (const char* text : {"!>", "a!>", "!>b", "x!!>"}) {
    try {
      detail::CheckMessageText(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), errc::kInvalidCall);
      // The source here is "Tolvern", not the "Tolvern.DLL" that the record's own errors carry.
      EXPECT_EQ(e.Source(), "Tolvern");
      EXPECT_EQ(e.Description(),
                "Invalid procedure call or argument: the message text contains the frame end "
                "\"!>\", which would cut its frame on arrival");
    }
  }
}

TEST(GetMessagesFromStream, SplitsAtEveryFrameEnd) {
  struct Case {
    std::string stream;
    std::vector<std::string> pieces;
  };
  const std::string frame = "<!010420hello!>";
  // The inputs of zero, three and nine characters come back whole, even when blank. Longer ones
  // are cut after each "!>", an unfinished rest is kept as the last piece, and blank pieces are
  // dropped. A text holding "!>" is therefore split in two.
  const Case cases[] = {
      {"", {""}},
      {"<!0100!>a", {"<!0100!>a"}},
      {"   ", {"   "}},
      {frame + frame, {frame, frame}},
      {frame + "   ", {frame}},
      {frame + frame.substr(0, 12), {frame, frame.substr(0, 12)}},
      {"<!010010 no end yet", {"<!010010 no end yet"}},
      {"          ", {}},
      {"<!010010a!>b!>", {"<!010010a!>", "b!>"}},
      {"  " + frame + "  !>" + frame, {"  " + frame, frame}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Entries(testsupport::GetMessagesFromStream(c.stream)), c.pieces) << c.stream;
}

TEST(MessageBufferValid, TestsTheMarkersOnly) {
  EXPECT_TRUE(testsupport::MessageBufferValid("<!abcdef!>"));
  EXPECT_TRUE(testsupport::MessageBufferValid("<!x!>yyyy!>"));
  // Unlike ParseStream, this check does not trim, so one leading space fails it.
  EXPECT_FALSE(testsupport::MessageBufferValid(" <!abcdef!>"));
  // Both markers are present, but nine characters are one short of the smallest frame.
  EXPECT_FALSE(testsupport::MessageBufferValid("<!abcde!>"));
  EXPECT_FALSE(testsupport::MessageBufferValid("<!abcdefgh"));
  EXPECT_FALSE(testsupport::MessageBufferValid(""));
}

TEST(MaxPacketSize, PerThreadWithDefault) {
  // A new thread has stored nothing yet, so the default can be seen whatever other tests did on
  // theirs.
  std::thread([] {
    EXPECT_EQ(mglobal::GetMaxPacketSize(), 1000000);
    mglobal::StoreMaxPacketSize(10);
    EXPECT_EQ(mglobal::GetMaxPacketSize(), 10);
    mglobal::StoreMaxPacketSize(0);
    EXPECT_EQ(mglobal::GetMaxPacketSize(), 1000000);
    // Stores 10 again so that the default read next must come from the -1, not from the earlier 0.
    mglobal::StoreMaxPacketSize(10);
    mglobal::StoreMaxPacketSize(-1);
    EXPECT_EQ(mglobal::GetMaxPacketSize(), 1000000);
    mglobal::StoreMaxPacketSize(77);
  }).join();
  // Started after the first thread has ended with 77 stored, it must still see the default.
  std::thread([] { EXPECT_EQ(mglobal::GetMaxPacketSize(), 1000000); }).join();
}
