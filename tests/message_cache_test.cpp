// Received records come from a cache of the thread: a record its last owner let go is made
// again for a later message. Whatever the host sees must be as if each record were new: no
// field of an earlier message left over, weak pointers that expire when the record is let go,
// a held record untouched by later ones, and records released on other threads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messages/frame_buffer.h"
#include "messages/message_wire.h"
#include "tolvern/message.h"

using namespace tolvern;

namespace {

using Messages = std::vector<std::shared_ptr<CMessage>>;

std::shared_ptr<CMessage> Received(FrameBuffer& buffer, const std::string& frame,
                                   const std::string& from) {
  Messages out;
  buffer.Feed(frame, from, out);
  EXPECT_EQ(out.size(), 1u) << frame;
  return out.empty() ? nullptr : out.front();
}

struct Fields {
  int32_t id;
  bool broadcast;
  std::string text;
  std::string from;
  bool dataSet;
  bool rpc;
  std::string arrivedIdField;
  bool operator==(const Fields& o) const {
    return id == o.id && broadcast == o.broadcast && text == o.text && from == o.from &&
           dataSet == o.dataSet && rpc == o.rpc && arrivedIdField == o.arrivedIdField;
  }
};

Fields FieldsOf(const CMessage& m) {
  return {m.MessageID(),
          m.Broadcast(),
          m.Message(),
          m.FromClient(),
          m.DataSet() != nullptr,
          m.RPC() != nullptr,
          std::string(detail::MessageWire::ArrivedIdField(m))};
}

// Frames that leave something in a record: a data set, a call, an ID kept as it came, a
// broadcast flag, a long text, a sender.
const char* const kFrames[] = {
    "<!010011a broadcast!>",
    "<!01002022\\C;\\3\\C;\\\\R;\\4\\C;\\5\\C;\\\\R;\\!>",
    "<!0000107{\\,\\}45296527{\\,\\}a\\,\\12\\,\\{\\,\\}{\\,\\}{\\,\\}!>",
    "<!1e+051wide id!>",
    "<!-00011odd id!>",
    "<!010030x!>",
};

TEST(MessageCache, ARecordMadeAgainKeepsNothingOfTheMessageBefore) {
  const std::string longText(10000, 'l');
  std::vector<std::string> frames(std::begin(kFrames), std::end(kFrames));
  frames.push_back("<!010040" + longText + "!>");
  for (const std::string& first : frames) {
    for (const std::string& second : frames) {
      FrameBuffer buffer;
      std::shared_ptr<CMessage> before = Received(buffer, first, "first sender");
      ASSERT_TRUE(before);
      const CMessage* const storage = before.get();
      before.reset();
      const std::shared_ptr<CMessage> after = Received(buffer, second, "");
      ASSERT_TRUE(after);
      CMessage fresh;
      ASSERT_TRUE(fresh.ParseStream(second));
      EXPECT_EQ(FieldsOf(*after), FieldsOf(fresh)) << first << " then " << second;
      EXPECT_EQ(after.get(), storage) << "the record was not made again";
      // Only a short text's room is kept.
      if (second.size() < 100) {
        EXPECT_LE(after->Message().capacity(), 256u);
      }
    }
  }
}

TEST(MessageCache, AFrameWhoseIdOverflowsIsDroppedAndTheNextIsWhole) {
  FrameBuffer buffer;
  for (int round = 0; round < 2; ++round) {  // the second from the cache
    Messages out;
    buffer.Feed("<!1e+990overflowing!><!010011after!>", "a", out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(FieldsOf(*out[0]), (Fields{1001, true, "after", "a", false, false, ""}));
  }
  EXPECT_EQ(buffer.DroppedCandidates(), 2u);
}

TEST(MessageCache, AWeakPointerExpiresWhenTheRecordIsLetGoAndStaysExpired) {
  FrameBuffer buffer;
  std::shared_ptr<CMessage> message = Received(buffer, "<!010010one!>", "a");
  const std::weak_ptr<CMessage> weak = message;
  message.reset();
  EXPECT_TRUE(weak.expired());
  // The record's storage serves the next message; the weak pointer still sees none.
  const std::shared_ptr<CMessage> next = Received(buffer, "<!010010two!>", "a");
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(weak.lock(), nullptr);
  EXPECT_EQ(next->Message(), "two");
}

TEST(MessageCache, RecordsHeldByTheHostAreNotTouchedByLaterOnes) {
  FrameBuffer buffer;
  Messages held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(Received(buffer, "<!010010held " + std::to_string(i) + "!>", "a"));
    for (int j = 0; j < 10; ++j) (void)Received(buffer, "<!010021passing through!>", "b");
  }
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(held[static_cast<std::size_t>(i)]->Message(), "held " + std::to_string(i));
    EXPECT_EQ(held[static_cast<std::size_t>(i)]->FromClient(), "a");
    EXPECT_EQ(held[static_cast<std::size_t>(i)]->MessageID(), 1001);
  }
}

TEST(MessageCache, RecordsLetGoOnOtherThreadsAndAfterTheirThreadEnded) {
  FrameBuffer buffer;
  Messages batch;
  std::string frames;
  for (int i = 0; i < 5000; ++i) frames += "<!010010message " + std::to_string(i) + "!>";
  buffer.Feed(frames, "a", batch);
  ASSERT_EQ(batch.size(), 5000u);
  std::weak_ptr<CMessage> weak = batch.front();
  // Another thread receives a few of its own, keeps one past its end, and lets the batch go.
  std::shared_ptr<CMessage> outlived;
  std::thread other([&] {
    FrameBuffer its;
    Messages mine;
    its.Feed("<!010010theirs!><!010010kept!>", "b", mine);
    outlived = mine.back();
    Messages taken;
    taken.swap(batch);
  });
  other.join();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(outlived->Message(), "kept");
  outlived.reset();  // after its thread's cache has gone
  // This thread goes on receiving.
  const std::shared_ptr<CMessage> next = Received(buffer, "<!010010again!>", "a");
  EXPECT_EQ(next->Message(), "again");
  EXPECT_EQ(next->FromClient(), "a");
}

}  // namespace
