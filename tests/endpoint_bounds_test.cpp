// The bounds on what peers can make an endpoint hold, over real loopback sockets: endless
// partial frames stay under the endpoint's total bound while other peers go on, messages larger
// than the outgoing bound still arrive, and lowered bounds apply at once. Each test prints its
// figures.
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
#include "transport/wsa_errors.h"

using namespace std::chrono_literals;
using namespace tolvern;
namespace net = tolvern::test::net;
using tolvern::test::kSanitized;
using tolvern::test::MiB;
using tolvern::test::Pattern;
using tolvern::test::PeakResidentBytes;
using tolvern::test::PumpPending;
using tolvern::test::PumpUntil;
using tolvern::test::RawSocket;
using tolvern::test::RecordingClient;
using tolvern::test::ServerWithPeers;
namespace wsa = tolvern::transport::wsa;

namespace {

// ---- The total bound on partial frames ---------------------------------------------------------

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

// ---- The outgoing bound on the backlog ---------------------------------------------------------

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

}  // namespace
