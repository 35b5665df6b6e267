// What peers can make an endpoint hold, over real loopback sockets: a flood at a host that does
// not raise stops at the pending bound and then arrives whole and in order, endless partial
// frames stay under the endpoint's total bound while other peers go on, a broadcast is held once
// for all its recipients, messages larger than the outgoing bound still arrive, closes hand what
// was queued to the peer, and lowered bounds apply at once. Each test prints its figures.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/error_matchers.h"
#include "support/ports.h"
#include "support/process_stats.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/recording_client.h"
#include "support/server_peers.h"
#include "tolvern/tolvern.h"
#include "transport/wsa_errors.h"

using namespace std::chrono_literals;
using namespace tolvern;
using tolvern::test::kSanitized;
using tolvern::test::LiveHeapBytes;
using tolvern::test::PeakResidentBytes;
using tolvern::test::PumpPending;
using tolvern::test::PumpUntil;
using tolvern::test::RawSocket;
using tolvern::test::RecordingClient;
using tolvern::test::ResidentBytes;
using tolvern::test::ServerWithPeers;
using tolvern::test::WireFrame;
namespace wsa = tolvern::transport::wsa;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t kConnected = 4;

double MiB(int64_t bytes) {
  return static_cast<double>(bytes) / 1048576.0;
}

/// `size` bytes that show a byte out of place.
[[maybe_unused]] std::string Pattern(std::size_t size, unsigned seed = 1) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>('a' + (i * 7 + i / 4099 + seed) % 26);
  return text;
}

/// Frames "<!010010" + the number + "!>" for 0 .. count-1: tiny frames that show their order.
std::string NumberedFrames(int64_t count) {
  std::string frames;
  frames.reserve(static_cast<std::size_t>(count) * 17);
  for (int64_t i = 0; i < count; ++i) frames += WireFrame(1001, false, std::to_string(i));
  return frames;
}

/// Sends `bytes` (which must outlive it) on `peer` from a thread of its own, as fast as the
/// system takes them (TCP pushes back on it); joined on destruction. `sent` counts what the
/// system took.
class Sender {
 public:
  Sender(RawSocket& peer, std::string_view bytes) : bytes_(bytes) {
    thread_ = std::thread([this, fd = peer.fd()] {
      while (sent < bytes_.size() && !stop) {
        const ssize_t n = ::send(fd, bytes_.data() + sent,
                                 std::min<std::size_t>(bytes_.size() - sent, 64 << 10),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          pollfd writable{fd, POLLOUT, 0};
          ::poll(&writable, 1, 10);  // until the system takes more (or a look at `stop`)
        } else {
          return;
        }
      }
    });
  }
  ~Sender() {
    stop = true;
    thread_.join();
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  bool Done() const { return sent == bytes_.size(); }

  std::atomic<std::size_t> sent{0};
  std::atomic<bool> stop{false};

 private:
  std::string_view bytes_;
  std::thread thread_;
};

/// Checks each message's text is the next number: the flood arrives whole and in order.
struct InOrder {
  int64_t next = 0;
  int64_t wrong = 0;
  void operator()(const std::shared_ptr<CMessage>& m) {
    if (m->Message() != std::to_string(next)) ++wrong;
    ++next;
  }
};

// ---- The pending bound ---------------------------------------------------------------------

// A peer floods tiny frames at a host that does not call RaiseMessages: the connection stops
// reading near its pending bound (TCP then holds the peer back), and the other connections are
// not held up. Once the host raises, every message arrives, in order, and the memory the flood
// took goes back to the system.
TEST(PendingBound, AFloodAtAHostThatDoesNotRaiseStopsAtTheBoundThenArrivesInOrder) {
  const int64_t kFrames = kSanitized ? 300000 : 1500000;
  const int64_t kBound = kSanitized ? int64_t{8} << 20 : int64_t{64} << 20;  // the default
  ServerWithPeers s;
  if (kSanitized) s.server->SetMaxPendingSize(kBound);
  InOrder order;
  int64_t others = 0;
  RawSocket flooder = s.Connect();
  RawSocket other = s.Connect();
  const std::string floodId = ServerWithPeers::IdOf(flooder);
  s.server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    if (m->FromClient() == floodId) {
      order(m);
    } else {
      ++others;
    }
  };
  const std::string frames = NumberedFrames(kFrames);
  const std::string otherFrame = WireFrame(1002, false, "me too");
  const int64_t residentBefore = ResidentBytes();
  const int64_t heapBefore = LiveHeapBytes();
  Sender sender(flooder, frames);
  // The host does not raise: the flood stops near the bound and stays there.
  auto stalled = Clock::now();
  std::size_t lastSent = 0;
  ASSERT_TRUE(PumpUntil(
      [&] {
        if (sender.sent != lastSent) {
          lastSent = sender.sent;
          stalled = Clock::now();
        }
        return Clock::now() - stalled > 500ms;
      },
      60s));
  ASSERT_FALSE(sender.Done()) << "the flood was never held back";
  // Another connection's message is still read while the flood waits.
  other.SendAll(otherFrame);
  ASSERT_TRUE(PumpUntil([&] {
    return s.server->GetStatistics().messagesIn > 0 &&
           s.server->GetStatistics().connections.size() == 2 &&
           s.server->GetStatistics().connections[1].messagesIn == 1;
  }));
  const Statistics held = s.server->GetStatistics();
  const int64_t heapHeld = LiveHeapBytes() - heapBefore;
  ASSERT_EQ(held.connections.size(), 2u);
  const ConnectionStatistics& flood = held.connections[0];
  std::printf(
      "flood held back: %lld of %lld frames in, %.1f MiB pending (bound %.0f MiB), heap +%.1f MiB "
      "(%lld bytes a message), peak resident %.1f MiB, the peer got %.1f MiB of %.1f MiB into "
      "the system\n",
      static_cast<long long>(flood.messagesIn), static_cast<long long>(kFrames),
      MiB(flood.pendingBytes), MiB(kBound), MiB(heapHeld),
      static_cast<long long>(heapHeld / std::max<int64_t>(flood.messagesIn, 1)),
      MiB(PeakResidentBytes()),
      MiB(static_cast<int64_t>(sender.sent)), MiB(static_cast<int64_t>(frames.size())));
  EXPECT_TRUE(flood.readingPaused);
  EXPECT_GE(flood.pauses, 1);
  EXPECT_EQ(held.pausedConnections, 1);
  EXPECT_GE(flood.pendingBytes, kBound - (kBound / 8));
  EXPECT_LE(flood.pendingBytes, kBound + (2 << 20));
  EXPECT_LT(flood.messagesIn, kFrames);
  if (!kSanitized) {
    EXPECT_LT(heapHeld, kBound + (16 << 20)) << "the cost per message is too low";
  }

  // The host drains: everything arrives, in order, and the peer finishes sending.
  ASSERT_TRUE(PumpUntil(
      [&] {
        s.server->RaiseMessages();
        return order.next == kFrames;
      },
      120s));
  EXPECT_EQ(order.wrong, 0);
  EXPECT_EQ(others, 1);
  EXPECT_TRUE(sender.Done());
  const Statistics after = s.server->GetStatistics();
  EXPECT_EQ(after.messagesIn, kFrames + 1);
  EXPECT_EQ(after.pendingBytes, 0);
  EXPECT_EQ(after.pausedConnections, 0);
  EXPECT_EQ(after.bytesIn, static_cast<int64_t>(frames.size() + otherFrame.size()));

  // Freed memory goes back once the drain's trim has run.
  PumpPending();
  const int64_t residentAfter = ResidentBytes();
  std::printf("resident memory %.1f MiB before the flood, %.1f MiB after it drained\n",
              MiB(residentBefore), MiB(residentAfter));
  if (!kSanitized) {
    EXPECT_LT(residentAfter, residentBefore + (24 << 20));
  }
}

}  // namespace
