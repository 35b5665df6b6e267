// SetSendCoalescing: a connection's writes wait for more, at most the delay from the first of
// them, then leave together, in order; 64 KiB waiting leave at once; under a host sending one
// broadcast per turn to many connections nothing is lost or reordered; a loop run through Asio
// alone still hands its waiting writes over; the delay's bounds. Over loopback with raw peers,
// whose reads show what was handed to the system when.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/error_matchers.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/server_peers.h"
#include "tolvern/event_loop.h"
#include "tolvern/event_loop_asio.h"
#include "tolvern/server_socket.h"

using namespace std::chrono_literals;
using namespace tolvern;
using namespace tolvern::test;

namespace {

constexpr int32_t kId = 1001;

/// What `peer` receives while the loop runs for `time` (nothing is expected to come sooner).
std::string ReceivedWithin(RawSocket& peer, std::chrono::milliseconds time) {
  std::string got;
  PumpUntil(
      [&] {
        got += peer.TryReceive();
        return false;
      },
      time);
  return got;
}

TEST(SendCoalescing, WritesWaitTogetherForTheDelayThenLeaveInOrder) {
  ServerWithPeers s;
  RawSocket a = s.Connect(), b = s.Connect();
  s.server->SetSendCoalescing(std::chrono::microseconds(400000));
  // One message per loop turn: broadcasts, and a targeted one between them.
  std::string expectedA, expectedB;
  for (int i = 0; i < 5; ++i) {
    const std::string text = "m" + std::to_string(i);
    EventLoop::Current().Post([&s, text] { s.server->SendMessage(kId, text); });
    expectedA += WireFrame(kId, true, text);  // the host's broadcast carries the flag
    expectedB += WireFrame(kId, true, text);
    if (i == 2) {
      const std::string id = ServerWithPeers::IdOf(a);
      EventLoop::Current().Post([&s, id] { s.server->SendMessage(kId + 1, "to a", id); });
      expectedA += WireFrame(kId + 1, false, "to a");
    }
  }
  // Nothing leaves before the delay (the machine can only make it later)...
  EXPECT_EQ(ReceivedWithin(a, 100ms), "");
  // ...then all of it, in the order sent.
  EXPECT_EQ(ReceiveBytes(a, expectedA.size()), expectedA);
  EXPECT_EQ(ReceiveBytes(b, expectedB.size()), expectedB);

  // Back to 0: the next write leaves at the end of its turn, as always.
  s.server->SetSendCoalescing(std::chrono::microseconds(0));
  s.server->SendMessage(kId, "now");
  EXPECT_EQ(ReceiveBytes(a, WireFrame(kId, true, "now").size()), WireFrame(kId, true, "now"));
}

TEST(SendCoalescing, SixtyFourKiBWaitingLeaveWithoutWaitingForTheDelay) {
  ServerWithPeers s;
  RawSocket a = s.Connect();
  s.server->SetSendCoalescing(std::chrono::microseconds(1000000));
  const std::string text(70 << 10, 'x');
  s.server->SendMessage(kId, "first");  // waits
  s.server->SendMessage(kId, text);     // the queue passes 64 KiB: both leave at this turn's end
  const std::string expected = WireFrame(kId, true, "first") + WireFrame(kId, true, text);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ReceiveBytes(a, expected.size()) == expected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

TEST(SendCoalescing, OneBroadcastPerTurnToManyPeersArrivesWholeAndInOrder) {
  // The loop busy with a broadcast in every turn: the connections whose delay is over share it
  // with the host's sends, each hand-over carrying what came meanwhile.
  for (const int delayUs : {0, 100, 2000}) {
    SCOPED_TRACE(delayUs);
    ServerWithPeers s;
    std::vector<RawSocket> peers;
    for (int i = 0; i < 30; ++i) peers.push_back(s.Connect());
    s.server->SetSendCoalescing(std::chrono::microseconds(delayUs));
    constexpr int kCount = 2000;
    std::string expected;
    for (int i = 0; i < kCount; ++i) expected += WireFrame(kId, true, "b" + std::to_string(i));
    // One broadcast per turn, each posting the next, as a host driven by its arrivals does.
    auto next = std::make_shared<int>(0);
    auto send = std::make_shared<std::function<void()>>();
    *send = [&s, next, send] {
      s.server->SendMessage(kId, "b" + std::to_string((*next)++));
      if (*next < kCount) EventLoop::Current().Post(*send);
    };
    EventLoop::Current().Post(*send);
    std::vector<std::string> got(peers.size());
    ASSERT_TRUE(PumpUntil(
        [&] {
          bool all = true;
          for (std::size_t p = 0; p < peers.size(); ++p) {
            got[p] += peers[p].TryReceive();
            all = all && got[p].size() >= expected.size();
          }
          return all;
        },
        30s));
    *send = nullptr;  // the function held itself
    for (std::size_t p = 0; p < peers.size(); ++p) EXPECT_TRUE(got[p] == expected) << p;
  }
}

TEST(SendCoalescing, ALoopRunThroughAsioAloneStillHandsItsWaitingWritesOver) {
  // The host ran the EventLoop before (its turns hand waiting writes over), then runs the
  // io_context itself, which never ends a turn: the coalescing timer hands them over.
  ServerWithPeers s;
  RawSocket a = s.Connect(), b = s.Connect();
  s.server->SetSendCoalescing(std::chrono::microseconds(100));
  s.server->SendMessage(kId, "turns");
  const std::string first = WireFrame(kId, true, "turns");
  EXPECT_EQ(ReceiveBytes(a, first.size()), first);
  EXPECT_EQ(ReceiveBytes(b, first.size()), first);

  asio::io_context& io = AsioContext(EventLoop::Current());
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    const std::string text = "asio" + std::to_string(i);
    s.server->SendMessage(kId, text);
    expected += WireFrame(kId, true, text);
    io.poll();
  }
  std::string gotA, gotB;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((gotA.size() < expected.size() || gotB.size() < expected.size()) &&
         std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(10ms);
    gotA += a.TryReceive();
    gotB += b.TryReceive();
  }
  EXPECT_EQ(gotA, expected);
  EXPECT_EQ(gotB, expected);
}

TEST(SendCoalescing, RefusesADelayBelowZeroOrAboveOneSecond) {
  auto server = CServerSocket::Create();
  EXPECT_TOLVERN_ERROR(server->SetSendCoalescing(std::chrono::microseconds(-1)),
                       errc::kInvalidCall);
  EXPECT_TOLVERN_ERROR(server->SetSendCoalescing(std::chrono::microseconds(1000001)),
                       errc::kInvalidCall);
  server->SetSendCoalescing(std::chrono::microseconds(1000000));
  server->SetSendCoalescing(std::chrono::microseconds(0));
}

}  // namespace
