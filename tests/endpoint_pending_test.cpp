// Received messages waiting to be raised, over real loopback sockets: a flood at a host that
// does not raise stops at the pending bound and then arrives whole and in order, a client whose
// handler waits in a call stops reading at its bound, and a call keeps its round trip while
// another peer floods. Each test prints its figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/process_stats.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/recording_client.h"
#include "support/server_peers.h"
#include "support/traffic.h"
#include "tolvern/tolvern.h"

using namespace std::chrono_literals;
using namespace tolvern;
using tolvern::test::InOrder;
using tolvern::test::kSanitized;
using tolvern::test::LiveHeapBytes;
using tolvern::test::MiB;
using tolvern::test::NumberedFrames;
using tolvern::test::PeakResidentBytes;
using tolvern::test::PumpPending;
using tolvern::test::PumpUntil;
using tolvern::test::RawSocket;
using tolvern::test::RecordingClient;
using tolvern::test::ResidentBytes;
using tolvern::test::Sender;
using tolvern::test::ServerWithPeers;
using tolvern::test::WireFrame;
using Clock = std::chrono::steady_clock;

namespace {

// ---- The pending bound -------------------------------------------------------------------------

// A peer floods tiny frames at a host that does not call RaiseMessages: the connection stops
// reading near its pending bound (TCP then holds the peer back), and the other connections are
// not held up. Once the host raises, every message arrives, in order, and the memory the flood
// took goes back to the system.
TEST(PendingBound, AFloodAtAHostThatDoesNotRaiseStopsAtTheBoundThenArrivesInOrder) {
  // Sanitized, the flood is still twice what the system's buffers take in on loopback (about
  // 4.4 MiB here, more on a busy machine), or it could all fit there without being held back.
  const int64_t kFrames = kSanitized ? 600000 : 1500000;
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
      MiB(PeakResidentBytes()), MiB(static_cast<int64_t>(sender.sent)),
      MiB(static_cast<int64_t>(frames.size())));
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

// A handler that waits in RPC while the server floods: the messages behind it wait, the
// connection stops reading at the client's pending bound (the call then cannot get its reply
// and runs into its limit), and once the handler returns every message is raised, in order.
TEST(PendingBound, AClientWhoseHandlerWaitsInACallStopsReadingAtItsBound) {
  constexpr int64_t kBound = 256 << 10;
  const int kMessages = kSanitized ? 20000 : 100000;
  ServerWithPeers s;
  s.server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
    call->SetReturnString("late");
    s.server->ReplyRPC(call);
  };
  Timer pump = EventLoop::Current().Every(1ms, [&] { s.server->RaiseMessages(); });
  RecordingClient client;
  client.socket->SetMaxPendingSize(kBound);
  ASSERT_TRUE(client.ConnectTo(s.port));
  ASSERT_TRUE(PumpUntil([&] { return s.server->GetAllClients().Count() == 1; }));
  InOrder order;
  int64_t mostPending = 0;
  bool sawPause = false;
  std::string callOutcome;
  Timer watch = EventLoop::Current().Every(1ms, [&] {
    const Statistics st = client.socket->GetStatistics();
    mostPending = std::max(mostPending, st.pendingBytes);
    sawPause = sawPause || (st.pausedConnections == 1);
  });
  client.socket->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    order(m);
    if (order.next != 1) return;
    std::shared_ptr<CDataSet> none;
    try {
      callOutcome = client.socket->RPC(7, 2, none);
    } catch (const Error& e) {
      callOutcome = "error " + std::to_string(e.Number());
    }
  };
  for (int i = 0; i < kMessages; ++i) s.server->SendMessage(1001, std::to_string(i));
  ASSERT_TRUE(PumpUntil([&] { return order.next == kMessages; }, 60s));
  std::printf(
      "a handler waiting in a call: at most %.1f KiB pending (bound %.0f KiB), %s; the "
      "call: %s\n",
      static_cast<double>(mostPending) / 1024.0, static_cast<double>(kBound) / 1024.0,
      sawPause ? "reading paused" : "never paused", callOutcome.c_str());
  EXPECT_EQ(order.wrong, 0);
  EXPECT_TRUE(sawPause);
  EXPECT_LE(mostPending, kBound + (2 << 20));
  EXPECT_EQ(callOutcome, "error " + std::to_string(errc::kRPCTimeout));
  // The late reply was queued behind the flood: it may arrive in a read after the last message.
  EXPECT_TRUE(
      PumpUntil([&] { return client.socket->GetStatistics().messagesIn == kMessages + 1; }));
  const Statistics st = client.socket->GetStatistics();
  EXPECT_EQ(st.pendingBytes, 0);
  EXPECT_GE(st.pauses, 1);
  EXPECT_EQ(st.messagesIn, kMessages + 1);  // and the late reply
  std::shared_ptr<CDataSet> none;
  EXPECT_EQ(client.socket->RPC(7, 10, none), "late");
}

// ---- Fairness ----------------------------------------------------------------------------------

// One peer floods; another makes calls one after another. The calls' round trips stay short:
// the flood's reads are cut to a few thousand messages each and RaiseMessages does not hold
// the loop. The figures are printed; only a generous ceiling is asserted.
TEST(Fairness, ACallKeepsItsRoundTripWhileAnotherPeerFloods) {
  const int kCalls = kSanitized ? 100 : 400;
  ServerWithPeers s;
  int64_t flooded = 0;
  s.server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>&) { ++flooded; };
  s.server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
    call->SetReturnString("ok");
    s.server->ReplyRPC(call);
  };
  Timer pump = EventLoop::Current().Every(1ms, [&] { s.server->RaiseMessages(); });
  RawSocket flooder = s.Connect();
  std::string frames;
  for (int i = 0; i < 20000; ++i) frames += WireFrame(1001, false, "flood flood flood flood flood");
  Sender sender(flooder, frames);  // sent once; the flood goes on below with more of it

  std::atomic<bool> callsDone{false};
  std::vector<double> trips;
  std::thread caller([&] {
    auto client = CClientSocket::Create();
    bool connected = false;
    client->SocketConnect = [&](int16_t code, const std::string&) { connected = code == 0; };
    client->Connect("127.0.0.1", s.port);
    if (!PumpUntil([&] { return connected; })) return callsDone.store(true);
    std::shared_ptr<CDataSet> none;
    for (int i = 0; i < kCalls; ++i) {
      const auto start = Clock::now();
      try {
        client->RPC(7, 10, none, i);
      } catch (const Error&) {
        break;
      }
      trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    callsDone = true;
  });
  // The flood keeps coming for as long as the calls go on.
  std::vector<std::unique_ptr<Sender>> more;
  ASSERT_TRUE(PumpUntil(
      [&] {
        if ((more.empty() ? sender.Done() : more.back()->Done()) && !callsDone)
          more.push_back(std::make_unique<Sender>(flooder, frames));
        return callsDone.load();
      },
      120s));
  caller.join();
  ASSERT_EQ(trips.size(), static_cast<std::size_t>(kCalls));
  std::sort(trips.begin(), trips.end());
  const double p50 = trips[trips.size() / 2];
  const double p99 = trips[trips.size() * 99 / 100];
  std::printf(
      "%d calls while another peer flooded %lld messages: round trip p50 %.2f ms, p99 "
      "%.2f ms, max %.2f ms\n",
      kCalls, static_cast<long long>(flooded), p50, p99, trips.back());
  EXPECT_GT(flooded, 0);
  EXPECT_LT(p99, 250.0);
}

}  // namespace
