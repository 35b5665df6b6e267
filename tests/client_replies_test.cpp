// The client endpoint's store of call replies that no call has taken: found by GUID, bounded in
// count and bytes with the oldest late replies dropped first (and counted), a reply that a call
// waits for kept; and over loopback, a hostile server flooding unsolicited replies leaves the
// client's memory bounded while a real call is still answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/reply_store.h"
#include "support/error_matchers.h"
#include "support/frame_peer.h"
#include "support/process_stats.h"
#include "support/pump.h"
#include "support/pumped_io.h"
#include "tolvern/client_socket.h"
#include "tolvern/event_loop.h"
#include "tolvern/rpc.h"

using namespace tolvern;
using namespace std::chrono_literals;
using tolvern::test::Frame;
using tolvern::test::FramePeer;
using tolvern::test::kSanitized;
using tolvern::test::LiveHeapBytes;
using tolvern::test::PumpUntil;
using tolvern::test::ReplyFrame;
using tolvern::test::SendPumping;
using Clock = std::chrono::steady_clock;

namespace {

/// A call record with `guid`, as a server's reply to call 7 carries it.
CRPC CallWith(const std::string& guid) {
  CRPC call;
  EXPECT_TRUE(call.ParseRPCStream("7{\\,\\}" + guid + "{\\,\\}{\\,\\}{\\,\\}{\\,\\}"));
  return call;
}

std::shared_ptr<CRPC> Reply(const std::string& guid) {
  return std::make_shared<CRPC>(CallWith(guid));
}

std::string GuidOf(int i) {
  return std::to_string(100000 + i) + "7";
}

TEST(ReplyStore, TakesEachReplyByItsGuidOnceAndRefusesADuplicate) {
  ReplyStore store;
  const auto first = Reply("1117");
  const auto second = Reply("2227");
  store.Add(first, 100, {});
  store.Add(second, 50, {});
  EXPECT_TOLVERN_ERROR(store.Add(Reply("1117"), 10, {}), errc::kDuplicateKey);
  EXPECT_EQ(store.Count(), 2u);
  EXPECT_EQ(store.Bytes(), 150);
  EXPECT_EQ(store.Take("2227"), second);
  EXPECT_EQ(store.Take("2227"), nullptr);
  EXPECT_TRUE(store.Contains("1117"));
  EXPECT_EQ(store.Take("1117"), first);
  EXPECT_TRUE(store.Empty());
  EXPECT_EQ(store.Bytes(), 0);
  // Keys compare as the keyed collection compares them: without regard to ASCII case.
  store.Add(Reply("12ab"), 1, {});
  EXPECT_TOLVERN_ERROR(store.Add(Reply("12AB"), 1, {}), errc::kDuplicateKey);
  EXPECT_NE(store.Take("12Ab"), nullptr);
  EXPECT_EQ(store.Dropped(), 0);
}

// Past either bound the oldest late replies go first, the newest stay; a reply larger than the
// whole byte bound does not stay at all.
TEST(ReplyStore, DropsTheOldestLateRepliesAtEitherBound) {
  struct Case {
    const char* name;
    int replies;
    int64_t cost;
    std::size_t kept;
  };
  const int64_t mib = 1 << 20;
  for (const Case& c : {Case{"count", 1024 + 10, 100, 1024}, Case{"bytes", 70, mib, 64},
                        Case{"one larger than the bound", 1, 65 * mib, 0}}) {
    SCOPED_TRACE(c.name);
    ReplyStore store;
    for (int i = 0; i < c.replies; ++i) store.Add(Reply(GuidOf(i)), c.cost, {});
    EXPECT_EQ(store.Count(), c.kept);
    EXPECT_EQ(store.Dropped(), c.replies - static_cast<int64_t>(c.kept));
    EXPECT_LE(store.Bytes(), ReplyStore::kMaxBytes);
    EXPECT_EQ(store.Bytes(), static_cast<int64_t>(c.kept) * c.cost);
    const int firstKept = c.replies - static_cast<int>(c.kept);
    if (firstKept > 0) {
      EXPECT_FALSE(store.Contains(GuidOf(firstKept - 1)));
    }
    for (int i = firstKept; i < c.replies; ++i) ASSERT_TRUE(store.Contains(GuidOf(i))) << i;
  }
}

// A reply that a call in progress waits for is never dropped, however large or old.
TEST(ReplyStore, KeepsTheReplyACallWaitsFor) {
  ReplyStore store;
  std::vector<std::string> waited{"0000017"};
  store.Add(Reply("0000017"), 10, waited);
  for (int i = 0; i < 2000; ++i) store.Add(Reply(GuidOf(i)), 100, waited);
  EXPECT_TRUE(store.Contains("0000017")) << "the oldest, but waited for";
  EXPECT_EQ(store.Count(), ReplyStore::kMaxReplies);
  waited.push_back("0000027");  // a nested call
  store.Add(Reply("0000027"), 70 << 20, waited);
  EXPECT_TRUE(store.Contains("0000027"));
  EXPECT_EQ(store.Count(), 2u) << "past the byte bound, only the replies waited for stay";
  EXPECT_NE(store.Take("0000027"), nullptr);
  EXPECT_NE(store.Take("0000017"), nullptr);
}

TEST(ReplyStore, CostCountsTheTextAndEveryDecodedItem) {
  CRPC plain = CallWith("17");
  CRPC full = CallWith("17");
  full.SetParamValues(ValueList{"a", "b", "c"});
  auto data = std::make_shared<CDataSet>();
  for (int r = 0; r < 10; ++r) {
    auto row = std::make_shared<CDataRow>();
    for (int c = 0; c < 5; ++c) row->AddColumn("c" + std::to_string(c), "v");
    data->AddRow(row);
  }
  full.SetReturnDataSet(data);
  EXPECT_GT(ReplyStore::CostOf(plain, 1000), 1000);
  // 3 parameters, 10 rows and 50 columns cost more than the text they came in.
  EXPECT_GT(ReplyStore::CostOf(full, 1000) - ReplyStore::CostOf(plain, 1000), 63 * 100);
}

// A server that floods a client with replies nobody asked for, many small and then many large:
// the client keeps what the store's bounds allow, its memory stays near them, and a real call
// made right after is answered.
TEST(HostileServer, UnsolicitedRepliesStayBoundedAndARealCallIsStillAnswered) {
  FramePeer peer;
  const std::shared_ptr<CClientSocket> client = peer.ConnectClient();
  bool ended = false;
  client->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    ended = ended || m->Message() == "end";
  };
  const int small = 20000;
  const int large = kSanitized ? 1500 : 3000;  // of 64 KiB: 94 or 188 MiB
  const std::string filler(64 * 1024, 'r');
  const int64_t before = LiveHeapBytes();
  int64_t most = 0;
  std::size_t bytes = 0;
  std::string batch;
  auto flush = [&] {
    bytes += batch.size();
    ASSERT_TRUE(SendPumping(peer.Socket(), batch));
    batch.clear();
    most = std::max(most, LiveHeapBytes() - before);
  };
  for (int i = 0; i < small + large; ++i) {
    batch += ReplyFrame(CallWith(GuidOf(i)), i < small ? "late" : filler);
    if (batch.size() >= (1 << 20)) flush();
  }
  batch += Frame(1001, "end");  // arrives after every reply
  flush();
  ASSERT_TRUE(PumpUntil(
      [&] {
        most = std::max(most, LiveHeapBytes() - before);
        return ended;
      },
      120s));
  std::printf("%d unsolicited replies, %.1f MiB: client heap growth at most %.1f MiB\n",
              small + large, bytes / 1048576.0, most / 1048576.0);
  EXPECT_LT(most, ReplyStore::kMaxBytes + (24 << 20));

  Timer answering = peer.AnswerCalls([](CRPC& call) { call.SetReturnString("answered"); });
  std::shared_ptr<CDataSet> returned;
  const auto start = Clock::now();
  EXPECT_EQ(client->RPC(7, 10, returned, "x"), "answered");
  std::printf("a real call then took %.3f ms\n",
              std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

}  // namespace
