// What peers can make an endpoint hold, over real loopback sockets: a flood at a host that does
// not raise stops at the pending bound and then arrives whole and in order, endless partial
// frames stay under the endpoint's total bound while other peers go on, a broadcast is held once
// for all its recipients, messages larger than the outgoing bound still arrive, closes hand what
// was queued to the peer, and lowered bounds apply at once. Each test prints its figures.
#include <gtest/gtest.h>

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
namespace net = tolvern::test::net;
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
        const long n = net::Send(fd, bytes_.data() + sent,
                                 std::min<std::size_t>(bytes_.size() - sent, 64 << 10));
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
        } else if (n < 0 && net::WouldBlock(net::LastError())) {
          net::Wait(fd, true, 10);  // until the system takes more (or a look at `stop`)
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

// ---- The total bound on partial frames -----------------------------------------------------

// 100 peers each send a frame that never ends. At the defaults (256 MiB a connection, 1 GiB for
// the endpoint) the server holds at most the total bound: past it the connection holding the
// largest partial frame is closed and counted. Meanwhile another peer's messages and a call go
// through.
TEST(TotalBufferBound, EndlessFramesStayUnderTheTotalBoundWhileOthersWork) {
  constexpr int kPeers = 100;
  const std::size_t kPerPeer = (kSanitized ? 2u : 16u) << 20;
  const int64_t kTotal = kSanitized ? int64_t{64} << 20 : int64_t{1} << 30;  // the default
  ServerWithPeers s;
  if (kSanitized) s.server->SetMaxTotalBufferSize(kTotal);
  s.server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
    call->SetReturnString("answered");
    s.server->ReplyRPC(call);
  };
  std::vector<RawSocket> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(s.Connect());
  RecordingClient good;
  ASSERT_TRUE(good.ConnectTo(s.port));
  Timer pump = EventLoop::Current().Every(1ms, [&] { s.server->RaiseMessages(); });

  // One thread feeds every peer its endless frame, as fast as each connection takes it.
  std::atomic<bool> stop{false};
  std::atomic<int> finished{0};
  std::thread feeder([&] {
    const std::string head = "<!010010";
    const std::string filler(256 << 10, 'x');
    std::vector<std::size_t> sent(kPeers, 0);
    std::vector<bool> done(kPeers, false);
    int open = kPeers;
    while (open > 0 && !stop) {
      bool progress = false;
      for (int i = 0; i < kPeers; ++i) {
        if (done[i]) continue;
        const std::string& chunk = sent[i] == 0 ? head : filler;
        const long n = net::Send(peers[i].fd(), chunk.data(), chunk.size());
        if (n > 0) {
          sent[i] += sent[i] == 0 ? chunk.size() : static_cast<std::size_t>(n);
          progress = true;
        }
        if ((n < 0 && !net::WouldBlock(net::LastError())) || sent[i] >= kPerPeer) {
          done[i] = true;  // sent it all, or the server closed this one
          --open;
          ++finished;
        }
      }
      if (!progress) {
        net::Wait(peers[0].fd(), true, 1);  // until some connection takes more
      }
    }
  });
  struct Join {
    std::thread& t;
    std::atomic<bool>& stop;
    ~Join() {
      stop = true;
      t.join();
    }
  } join{feeder, stop};

  // While the frames pile up, the good peer's messages and call keep working.
  int sentGood = 0;
  std::string answer;
  int64_t mostHeld = 0;
  const bool allFed = PumpUntil(
      [&] {
        mostHeld = std::max(mostHeld, s.server->GetStatistics().heldBytes);
        if (sentGood < 50) good.socket->SendMessage(1001, "good " + std::to_string(sentGood++));
        if (answer.empty() && sentGood == 25) {
          std::shared_ptr<CDataSet> none;
          answer = good.socket->RPC(7, 10, none, "x");
        }
        return finished == kPeers && sentGood == 50 && !answer.empty();
      },
      120s);
  ASSERT_TRUE(allFed) << finished << " peers done";
  // Fed means handed to the kernel: what still sits in the connections' buffers arrives as the
  // loop reads it, and with it the frames' total passes the bound.
  EXPECT_TRUE(PumpUntil(
      [&] {
        const Statistics now = s.server->GetStatistics();
        mostHeld = std::max(mostHeld, now.heldBytes);
        return now.closedAtBufferBound >= 1;
      },
      120s));
  ASSERT_TRUE(PumpUntil([&] {
    int goods = 0;
    for (const auto& m : s.messages) goods += m->Message().rfind("good ", 0) == 0;
    return goods == 50;
  }));
  const Statistics stats = s.server->GetStatistics();
  std::printf(
      "%d endless frames of %.0f MiB: at most %.1f MiB held (bound %.0f MiB), %lld connections "
      "closed at the bound, peak resident %.1f MiB; the good peer's 50 messages and its call "
      "arrived\n",
      kPeers, MiB(static_cast<int64_t>(kPerPeer)), MiB(mostHeld), MiB(kTotal),
      static_cast<long long>(stats.closedAtBufferBound), MiB(PeakResidentBytes()));
  EXPECT_EQ(answer, "answered");
  EXPECT_GE(stats.closedAtBufferBound, 1);
  EXPECT_LE(stats.heldBytes, kTotal);
  EXPECT_LE(mostHeld, kTotal);
  if (!kSanitized) {
    EXPECT_LT(PeakResidentBytes(), int64_t{1200} << 20);
  }
  int closedAtBound = 0;
  for (const ConnectionStatistics& c : stats.connections) {
    if (c.closedAtBound == wsa::kConnectionAborted) ++closedAtBound;
  }
  EXPECT_GE(closedAtBound, 1);
  EXPECT_EQ(good.closes, 0);
}

// ---- One shared copy of a broadcast --------------------------------------------------------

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

// ---- The outgoing bound on the backlog -----------------------------------------------------

// A message larger than the outgoing bound still leaves whole while the peer reads, both ways
// and to every recipient of a broadcast; its pieces count as the message, not as a backlog.
TEST(OutgoingBound, AMessageLargerThanTheBoundStillArrives) {
  constexpr int64_t kBound = 1 << 20;
  const std::string text = Pattern(4 << 20, 3);
  ServerWithPeers s;
  s.server->SetMaxQueueSize(kBound);
  RecordingClient a, b;
  for (RecordingClient* c : {&a, &b}) {
    c->socket->SetMaxQueueSize(kBound);
    ASSERT_TRUE(c->ConnectTo(s.port));
  }
  ASSERT_TRUE(PumpUntil([&] { return s.server->GetAllClients().Count() == 2; }));

  a.socket->SendMessage(1001, text);
  ASSERT_TRUE(s.RaiseUntil(1));
  EXPECT_TRUE(s.messages[0]->Message() == text);
  // The same from a text the host gives up: sent from the text itself, which is taken.
  std::string given = text;
  a.socket->SendMessage(1004, std::move(given));
  EXPECT_TRUE(given.empty());  // NOLINT(bugprone-use-after-move): taken over, as documented
  ASSERT_TRUE(s.RaiseUntil(2));
  EXPECT_EQ(s.messages[1]->MessageID(), 1004);
  EXPECT_TRUE(s.messages[1]->Message() == text);
  s.server->SendMessage(1002, text, a.socket->GetClientID());
  s.server->SendMessage(1003, text);
  ASSERT_TRUE(PumpUntil([&] { return a.received.size() == 2 && b.received.size() == 1; }, 30s));
  EXPECT_TRUE(a.received[0]->Message() == text);
  EXPECT_TRUE(a.received[1]->Message() == text);
  EXPECT_TRUE(b.received[0]->Message() == text);
  // Given up: to one connection, then to every one (the recipients share the text taken).
  std::string toA = text;
  std::string toAll = text;
  s.server->SendMessage(1005, std::move(toA), a.socket->GetClientID());
  ASSERT_TRUE(PumpUntil([&] { return a.received.size() == 3; }, 30s));
  s.server->SendMessage(1006, std::move(toAll));
  EXPECT_TRUE(toA.empty() && toAll.empty());  // NOLINT(bugprone-use-after-move): taken over
  ASSERT_TRUE(PumpUntil([&] { return a.received.size() == 4 && b.received.size() == 2; }, 30s));
  EXPECT_EQ(a.received[2]->MessageID(), 1005);
  EXPECT_TRUE(a.received[2]->Message() == text);
  EXPECT_EQ(a.received[3]->MessageID(), 1006);
  EXPECT_TRUE(a.received[3]->Message() == text);
  EXPECT_EQ(b.received[1]->MessageID(), 1006);
  EXPECT_TRUE(b.received[1]->Message() == text);
  // A text of one packet, or one not sent, stays as it was.
  std::string shortText = "short";
  s.server->SendMessage(1007, std::move(shortText));
  a.socket->SendMessage(1008, std::move(shortText));
  EXPECT_EQ(shortText, "short");  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(PumpUntil([&] { return a.received.size() == 5; }));
  RecordingClient idle;
  std::string unsent = text;
  idle.socket->SendMessage(1009, std::move(unsent));
  EXPECT_TRUE(unsent == text);  // NOLINT(bugprone-use-after-move): not connected, nothing sent
  EXPECT_EQ(a.closes + b.closes, 0);
  EXPECT_EQ(s.server->GetStatistics().closedAtQueueBound, 0);
}

// Lowering the outgoing bound below what a connection already owes applies at once: that
// connection is closed (10053) and counted, on both endpoints; a null entry a host put into the
// registry changes nothing. Lowering the buffer bound drops a held partial frame at once.
TEST(OutgoingBound, LoweredBoundsApplyAtOnce) {
  ServerWithPeers s;
  RawSocket stalled = RawSocket::Connect(s.port, /*receiveBuffer=*/4096);
  const std::string id = ServerWithPeers::IdOf(stalled);
  ASSERT_TRUE(PumpUntil([&] { return s.server->GetAllClients().Contains(id); }));
  RawSocket reader = s.Connect();
  s.server->SendMessage(1001, Pattern(4 << 20), id);
  PumpPending();
  const std::shared_ptr<CClient> connection = s.server->GetAllClients().Item(id);
  ASSERT_GT(s.server->GetStatistics().connections[0].queuedBytes, 64 << 10);
  s.server->GetAllClients().Add(nullptr, "a null entry");
  EXPECT_NO_THROW(s.server->SetMaxQueueSize(64 << 10));
  EXPECT_NE(connection->GetSocketState(), tolvern::socket_state::kConnected);
  EXPECT_TRUE(stalled.WaitPeerClosed());
  Statistics stats = s.server->GetStatistics();
  EXPECT_EQ(stats.closedAtQueueBound, 1);
  EXPECT_EQ(stats.connections[0].closedAtBound, wsa::kConnectionAborted);
  EXPECT_EQ(stats.connections[0].queuedBytes, 0);
  s.server->SendMessage(1002, "still here", ServerWithPeers::IdOf(reader));
  EXPECT_EQ(tolvern::test::ReceiveBytes(reader, 20), "<!010020still here!>");

  // A partial frame held over a lowered buffer bound is dropped and counted at once.
  reader.SendAll("<!010010" + std::string(100000, 'p'));
  const std::shared_ptr<CClient> holder = s.ClientOf(reader);
  ASSERT_TRUE(PumpUntil([&] { return holder->GetMessageBufferSize() == 100008; }));
  s.server->SetMaxBufferSize(1000);
  EXPECT_EQ(holder->GetMessageBufferSize(), 0);
  stats = s.server->GetStatistics();
  EXPECT_EQ(stats.framesOversized, 1);
  EXPECT_EQ(stats.heldBytes, 0);

  // The client's own bound.
  tolvern::test::RawListener listener = tolvern::test::RawListener::Open();
  RecordingClient client;
  ASSERT_TRUE(client.ConnectTo(listener.Port()));
  RawSocket server = listener.Accept();
  client.socket->SendMessage(1001, Pattern(32 << 20));
  PumpPending();
  ASSERT_GT(client.socket->GetStatistics().queuedBytes, 64 << 10);
  EXPECT_NO_THROW(client.socket->SetMaxQueueSize(64 << 10));
  EXPECT_EQ(client.closes, 0) << "not inside the call";
  ASSERT_TRUE(PumpUntil([&] { return client.closes == 1; }));
  EXPECT_EQ(client.closeCode, wsa::kConnectionAborted);
  const Statistics mine = client.socket->GetStatistics();
  EXPECT_EQ(mine.closedAtQueueBound, 1);
  ASSERT_EQ(mine.connections.size(), 1u);
  EXPECT_EQ(mine.connections[0].closedAtBound, wsa::kConnectionAborted);
  EXPECT_FALSE(mine.connections[0].connected);
}

// ---- Closes that hand over what was queued -------------------------------------------------

// 16 MiB sent, then the endpoint closed at once in each way a host closes it, and the last
// reference dropped at once: the peer still gets the whole message, then the end of the stream.
// The endpoint is usable again at once.
TEST(GracefulClose, SixteenMiBSentThenClosedAtOnceArrivesWhole) {
  const std::string text = Pattern(16 << 20, 5);
  const std::string frame = WireFrame(1001, false, text);
  auto arrivesWhole = [&](RawSocket& peer) {
    std::string got;
    const bool all = PumpUntil(
        [&] {
          got += peer.TryReceive();
          return got.size() >= frame.size();
        },
        60s);
    EXPECT_TRUE(all) << got.size() << " bytes of " << frame.size();
    EXPECT_TRUE(got == frame);
    EXPECT_TRUE(PumpUntil([&] { return peer.PeerClosed(); }));
  };

  struct ClientCase {
    const char* name;
    std::function<void(CClientSocket&, int otherPort)> close;
  };
  tolvern::test::RawListener other = tolvern::test::RawListener::Open();
  for (const ClientCase& c : {
           ClientCase{"CloseSocket", [](CClientSocket&s, int) { s.CloseSocket(); }},
           ClientCase{"Connect over the old connection",
                      [](CClientSocket&s, int port) { s.Connect("127.0.0.1", port); }},
           ClientCase{"the last reference dropped", nullptr},
       }) {
    SCOPED_TRACE(c.name);
    tolvern::test::RawListener listener = tolvern::test::RawListener::Open();
    auto client = CClientSocket::Create();
    bool connected = false;
    client->SocketConnect = [&](int16_t code, const std::string&) { connected = code == 0; };
    client->Connect("127.0.0.1", listener.Port());
    ASSERT_TRUE(PumpUntil([&] { return connected; }));
    RawSocket peer = listener.Accept();
    client->SendMessage(1001, text);
    if (c.close) c.close(*client, other.Port());
    client.reset();
    arrivesWhole(peer);
    if (auto stray = other.TryAccept()) stray->Close();
  }

  struct ServerCase {
    const char* name;
    std::function<void(ServerWithPeers&, const std::string& id)> close;
  };
  for (const ServerCase& c : {
           ServerCase{"CloseServerSocket",
                      [](ServerWithPeers&s, const std::string&) { s.server->CloseServerSocket(); }},
           ServerCase{"the connection's CloseSocket",
                      [](ServerWithPeers&s, const std::string&id) {
                        s.server->GetAllClients().Item(id)->CloseSocket();
                      }},
           ServerCase{"the last reference dropped", nullptr},
       }) {
    SCOPED_TRACE(c.name);
    ServerWithPeers s;
    RawSocket peer = s.Connect();
    const std::string id = ServerWithPeers::IdOf(peer);
    s.server->SendMessage(1001, text, id);
    if (c.close) c.close(s, id);
    if (c.close) {
      // Reusable at once: the same port listens again and takes a new connection.
      s.server->Listen("127.0.0.1", s.port);
      RawSocket again = s.Connect();
      EXPECT_EQ(s.server->GetAllClients().Count(), 1);
    }
    s.server.reset();
    arrivesWhole(peer);
  }
}

// SetLingerTime 0 drops what is queued at a close, and a negative time selects the default.
TEST(GracefulClose, LingerTimeZeroDropsAtOnce) {
  tolvern::test::RawListener listener = tolvern::test::RawListener::Open();
  RecordingClient client;
  client.socket->SetLingerTime(-5ms);  // the default
  client.socket->SetLingerTime(0ms);
  ASSERT_TRUE(client.ConnectTo(listener.Port()));
  RawSocket peer = listener.Accept();
  const std::string text = Pattern(32 << 20, 7);
  client.socket->SendMessage(1001, text);
  client.socket->CloseSocket();
  std::string got;
  EXPECT_TRUE(PumpUntil([&] {
    got += peer.TryReceive();
    return peer.PeerClosed();
  }));
  EXPECT_LT(got.size(), text.size()) << "nothing was dropped";
}

// ---- A client whose handler waits in a call ------------------------------------------------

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

// ---- Fairness ------------------------------------------------------------------------------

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

// ---- Statistics ----------------------------------------------------------------------------

// What one side counts as sent the other counts as received, in messages and in bytes; the
// totals keep the connections that are gone; frames dropped are counted where they arrive.
TEST(Statistics, CountsBalanceAcrossBothEndsAndOutliveTheirConnections) {
  ServerWithPeers s;
  s.server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
    call->SetReturnString("done");
    s.server->ReplyRPC(call);
  };
  Timer pump = EventLoop::Current().Every(1ms, [&] { s.server->RaiseMessages(); });
  RecordingClient a, b;
  ASSERT_TRUE(a.ConnectTo(s.port));
  ASSERT_TRUE(b.ConnectTo(s.port));
  ASSERT_TRUE(PumpUntil([&] { return s.server->GetAllClients().Count() == 2; }));
  for (int i = 0; i < 10; ++i) a.socket->SendMessage(1001, "to the server " + std::to_string(i));
  a.socket->SendMessage(1002, "to everyone", true);  // relayed to b
  std::shared_ptr<CDataSet> none;
  EXPECT_EQ(a.socket->RPC(7, 10, none, "x"), "done");
  s.server->SendMessage(1003, "from the server");                                   // to a and b
  s.server->SendMessage(1004, std::string(3 << 20, 'L'), b.socket->GetClientID());  // in pieces
  ASSERT_TRUE(PumpUntil([&] { return a.received.size() == 1 && b.received.size() == 3; }));

  const Statistics server = s.server->GetStatistics();
  const Statistics sa = a.socket->GetStatistics();
  const Statistics sb = b.socket->GetStatistics();
  EXPECT_EQ(server.messagesIn, 12);  // 10, the broadcast, the call
  EXPECT_EQ(server.messagesOut, 5);  // the relay, 2 x the server's own, the large one, the reply
  EXPECT_EQ(sa.messagesOut, 12);
  EXPECT_EQ(sa.messagesIn, 2);  // the server's message and the reply
  EXPECT_EQ(sb.messagesIn, 3);
  EXPECT_EQ(server.messagesIn, sa.messagesOut + sb.messagesOut);
  EXPECT_EQ(server.messagesOut, sa.messagesIn + sb.messagesIn);
  EXPECT_EQ(server.bytesIn, sa.bytesOut + sb.bytesOut);
  EXPECT_EQ(server.bytesOut, sa.bytesIn + sb.bytesIn);
  EXPECT_EQ(server.queuedBytes + server.pendingBytes + server.heldBytes, 0);
  ASSERT_EQ(server.connections.size(), 2u);
  EXPECT_EQ(server.connections[0].id, a.socket->GetClientID());
  EXPECT_EQ(server.connections[0].messagesIn, 12);
  EXPECT_EQ(server.connections[1].messagesOut, 3);
  EXPECT_TRUE(server.connections[1].connected);
  ASSERT_EQ(sa.connections.size(), 1u);
  EXPECT_EQ(sa.connections[0].id, a.socket->GetServerID());
  EXPECT_EQ(sa.connections[0].messagesOut, 12);

  // Frames that do not parse and frames past the buffer bound, from a raw peer.
  RawSocket raw = s.Connect();
  s.server->SetMaxBufferSize(1000);
  raw.SendAll("<!abcde!>" + WireFrame(1001, false, "fine") + "<!010010" + std::string(2000, 'x'));
  ASSERT_TRUE(PumpUntil([&] {
    const Statistics st = s.server->GetStatistics();
    return st.framesDropped == 1 && st.framesOversized == 1 && st.messagesIn == 13;
  }));

  // Gone connections stay in the totals; a reconnected client starts its connection's figures
  // anew while its endpoint's totals go on.
  b.socket->CloseSocket();
  raw.Close();
  ASSERT_TRUE(PumpUntil([&] {
    s.server->ClearStaleClientSockets();
    return s.server->GetAllClients().Count() == 1;
  }));
  const Statistics later = s.server->GetStatistics();
  EXPECT_EQ(later.messagesIn, 13);
  EXPECT_EQ(later.messagesOut, 5);
  EXPECT_EQ(later.bytesOut, server.bytesOut);
  EXPECT_EQ(later.framesDropped, 1);
  EXPECT_EQ(later.connections.size(), 1u);
  EXPECT_TRUE(b.socket->GetStatistics().connections.empty());
  ASSERT_TRUE(b.ConnectTo(s.port));
  const Statistics again = b.socket->GetStatistics();
  EXPECT_EQ(again.messagesIn, 3);
  ASSERT_EQ(again.connections.size(), 1u);
  EXPECT_EQ(again.connections[0].messagesIn, 0);
}
}  // namespace
