// SetSendCoalescing: a connection's writes wait for more, at most the delay from the first of
// them, then leave together, in order; 64 KiB waiting leave at once; the delay's bounds. Over
// loopback with raw peers, whose reads show what was handed to the system when.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/error_matchers.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/server_peers.h"
#include "tolvern/event_loop.h"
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
