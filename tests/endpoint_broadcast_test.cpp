// One shared copy of a broadcast, over real loopback sockets: held once for all its recipients
// however many there are and however slowly they read, handed to the system in slices between
// the loop's other events, and every recipient still gets its bytes whole and in order. Each
// test prints its figures.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/process_stats.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/server_peers.h"
#include "support/traffic.h"
#include "tolvern/tolvern.h"

using namespace std::chrono_literals;
using namespace tolvern;
using tolvern::test::kSanitized;
using tolvern::test::LiveHeapBytes;
using tolvern::test::MiB;
using tolvern::test::Pattern;
using tolvern::test::PumpPending;
using tolvern::test::PumpUntil;
using tolvern::test::RawSocket;
using tolvern::test::ResidentBytes;
using tolvern::test::ServerWithPeers;
using tolvern::test::WireFrame;
using Clock = std::chrono::steady_clock;

namespace {

// The host's 8 MiB broadcast to 100 clients that do not read is held once, not once per client;
// each connection's queue counts what it still owes, and every client then gets it whole.
TEST(SharedBroadcast, EightMiBToAHundredClientsThatDoNotReadIsHeldOnce) {
  constexpr int kClients = 100;
  const std::size_t kSize = (kSanitized ? 2u : 8u) << 20;
  ServerWithPeers s;
  std::vector<RawSocket> peers;
  for (int i = 0; i < kClients; ++i) {
    peers.push_back(RawSocket::Connect(s.port, /*receiveBuffer=*/4096));
    const std::string id = ServerWithPeers::IdOf(peers.back());
    ASSERT_TRUE(PumpUntil([&] { return s.server->GetAllClients().Contains(id); }));
  }
  const std::string text = Pattern(kSize);
  const std::string frame = WireFrame(1001, true, text);
  const int64_t before = LiveHeapBytes();
  const int64_t residentBefore = ResidentBytes();
  const auto start = Clock::now();
  s.server->SendMessage(1001, text);
  const auto took = Clock::now() - start;
  PumpPending();  // every connection hands the system what it takes
  const int64_t growth = LiveHeapBytes() - before;
  const Statistics stats = s.server->GetStatistics();
  std::printf(
      "%.0f MiB broadcast to %d clients that do not read: SendMessage took %.1f ms, heap +%.1f "
      "MiB, resident +%.1f MiB, %.1f MiB owed in the queues\n",
      MiB(static_cast<int64_t>(kSize)), kClients,
      std::chrono::duration<double, std::milli>(took).count(), MiB(growth),
      MiB(ResidentBytes() - residentBefore), MiB(stats.queuedBytes));
  EXPECT_LT(growth, int64_t{100} << 20);
  EXPECT_LT(took, 1s);
  if (!kSanitized) {  // a smaller broadcast there: the system's buffers may take all of it
    EXPECT_GT(stats.queuedBytes, static_cast<int64_t>(kSize) * kClients / 2);
  }
  EXPECT_EQ(stats.messagesOut, kClients);

  std::vector<std::string> got(kClients);
  ASSERT_TRUE(PumpUntil(
      [&] {
        PumpPending();
        bool all = true;
        for (int i = 0; i < kClients; ++i) {
          got[i] += peers[i].TryReceive();
          all = all && got[i].size() >= frame.size();
        }
        return all;
      },
      120s));
  for (int i = 0; i < kClients; ++i) EXPECT_TRUE(got[i] == frame) << "client " << i;
  EXPECT_EQ(s.server->GetStatistics().queuedBytes, 0);
}

// A broadcast to thousands is handed to the system in slices between the loop's other events:
// a function posted right behind it runs while connections still owe bytes. Every connection
// still gets its bytes in order, a targeted send queued between two broadcasts included.
TEST(SharedBroadcast, AFanOutToThousandsLeavesInSlicesAndInOrder) {
  const int kPeers = kSanitized ? 1000 : 2000;
  ServerWithPeers s;
  std::vector<RawSocket> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(s.Connect());
  const std::string target = ServerWithPeers::IdOf(peers[kPeers / 2]);
  s.server->SendMessage(1001, "first");
  s.server->SendMessage(1002, "to one", target);
  s.server->SendMessage(1003, "second");
  int64_t owedWhenPostedRan = -1;
  EventLoop::Current().Post([&] { owedWhenPostedRan = s.server->GetStatistics().queuedBytes; });
  ASSERT_TRUE(PumpUntil([&] { return owedWhenPostedRan >= 0; }));
  EXPECT_GT(owedWhenPostedRan, 0);

  const std::string both = WireFrame(1001, true, "first") + WireFrame(1003, true, "second");
  const std::string targeted = WireFrame(1001, true, "first") + WireFrame(1002, false, "to one") +
                               WireFrame(1003, true, "second");
  std::vector<std::string> got(static_cast<std::size_t>(kPeers));
  ASSERT_TRUE(PumpUntil(
      [&] {
        bool all = true;
        for (int i = 0; i < kPeers; ++i) {
          got[i] += peers[i].TryReceive();
          all = all && got[i].size() >= (i == kPeers / 2 ? targeted : both).size();
        }
        return all;
      },
      60s));
  for (int i = 0; i < kPeers; ++i)
    EXPECT_EQ(got[i], i == kPeers / 2 ? targeted : both) << "peer " << i;
  EXPECT_EQ(s.server->GetStatistics().queuedBytes, 0);
}

// Short broadcasts share one buffer written one after another (in chunks), which the
// recipients' queues reference: each peer still gets exactly its bytes in order, across the
// chunks, with the targeted sends between them, and a peer's relayed broadcasts reach the others
// but not itself.
TEST(SharedBroadcast, ShortBroadcastsInOneBufferArriveInOrderAcrossItsChunks) {
  ServerWithPeers s;
  std::vector<RawSocket> peers;
  for (int i = 0; i < 3; ++i) peers.push_back(s.Connect());
  const std::string target = ServerWithPeers::IdOf(peers[1]);
  std::vector<std::string> expected(peers.size());
  for (int k = 0; k < 1500; ++k) {  // about 170 KB: three chunks of the shared buffer
    const std::string text = "broadcast " + std::to_string(k) + std::string(90, 'b');
    s.server->SendMessage(1001, text);
    for (std::string& e : expected) e += WireFrame(1001, true, text);
    if (k % 100 == 0) {
      s.server->SendMessage(1002, "to one " + std::to_string(k), target);
      expected[1] += WireFrame(1002, false, "to one " + std::to_string(k));
    }
  }
  // A peer's own broadcast is relayed to the others only.
  peers[0].SendAll(WireFrame(1003, true, "from peer 0"));
  ASSERT_TRUE(s.RaiseUntil(1));
  expected[1] += WireFrame(1003, true, "from peer 0");
  expected[2] += WireFrame(1003, true, "from peer 0");
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const std::string got = tolvern::test::ReceiveBytes(peers[i], expected[i].size());
    EXPECT_TRUE(got == expected[i])
        << "peer " << i << ": " << got.size() << " bytes of " << expected[i].size();
  }
  EXPECT_EQ(s.server->GetStatistics().queuedBytes, 0);
  PumpUntil([] { return false; }, 20ms);
  for (RawSocket& peer : peers) EXPECT_EQ(peer.TryReceive(), "");  // nothing more
}

}  // namespace
