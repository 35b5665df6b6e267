// The server endpoint's settings reach every connection it has, also one a host took out of
// the registry and still holds, over real loopback sockets.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/server_impl.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/server_peers.h"
#include "tolvern/tolvern.h"

using namespace std::chrono_literals;
using namespace tolvern;
using namespace tolvern::test;

namespace {

TEST(Settings, AConnectionTakenOutOfTheRegistryGetsTheNewBounds) {
  ServerWithPeers s;
  RawSocket peer = RawSocket::Connect(s.port, 4096);
  ASSERT_TRUE(PumpUntil([&] { return s.server->GetAllClients().Count() == 1; }));
  const std::shared_ptr<CClient> held = s.ClientOf(peer);
  s.server->GetAllClients().Remove(held->GetClientID());  // the host keeps it to itself
  const transport::SocketX& socket = *detail::ServerAccess::Of(*held).objClientSocket;

  // The partial frame bound: what it holds past the new bound is dropped.
  peer.SendAll("<!010010a partial frame that never ends");
  ASSERT_TRUE(PumpUntil([&] { return held->GetMessageBufferSize() > 0; }));
  s.server->SetMaxBufferSize(8);
  EXPECT_EQ(held->GetMessageBufferSize(), 0);

  // Keep-alive and the linger time.
  s.server->SetKeepAlive(std::chrono::seconds(5));
  EXPECT_TRUE(socket.KeepAlive());
  EXPECT_EQ(socket.KeepAliveTimes().idle, std::chrono::seconds(5));
  s.server->SetKeepAlive(std::chrono::seconds(0));
  EXPECT_FALSE(socket.KeepAlive());
  s.server->SetLingerTime(1234ms);
  EXPECT_EQ(socket.LingerTime(), 1234ms);

  // The outgoing bound: a backlog already past the new bound closes the connection.
  const std::string text(4 << 20, 'q');
  held->SendMessage(text);
  ASSERT_GT(s.server->GetStatistics().queuedBytes, 1 << 20);
  s.server->SetMaxQueueSize(1 << 20);
  EXPECT_NE(held->GetSocketState(), socket_state::kConnected);
  EXPECT_EQ(s.server->GetStatistics().closedAtQueueBound, 1);
}

// The outgoing total counts what the unsent bytes hold: a broadcast's frame once, however many
// queues owe it, so broadcasts to peers that read slowly are no reason to close them; lowering
// the total below what is held closes the largest backlogs at once.
TEST(OutgoingTotal, ABroadcastCountsOnceAndALoweredTotalAppliesAtOnce) {
  constexpr int kPeers = 50;
  ServerWithPeers s;
  constexpr int64_t kTotal = int64_t{32} << 20;
  s.server->SetMaxTotalQueueSize(kTotal);
  std::vector<RawSocket> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(RawSocket::Connect(s.port, 4096));
  ASSERT_TRUE(PumpUntil([&] { return s.server->GetAllClients().Count() == kPeers; }));
  // More than the system takes for a peer that reads nothing.
  const std::string text(4 << 20, 'b');
  for (int i = 0; i < 4; ++i) s.server->SendMessage(1001, text);
  PumpPending();
  Statistics stats = s.server->GetStatistics();
  EXPECT_GT(stats.queuedBytes, 4 * kTotal);          // owed: up to 16 MiB each
  EXPECT_LT(stats.queuedMemory, int64_t{20} << 20);  // held: the four frames
  EXPECT_EQ(stats.closedAtTotalQueueBound, 0);
  EXPECT_EQ(stats.openConnections, kPeers);

  s.server->SetMaxTotalQueueSize(1);
  stats = s.server->GetStatistics();
  EXPECT_EQ(stats.closedAtTotalQueueBound, kPeers);  // the frames go only with the last of them
  EXPECT_EQ(stats.queuedMemory, 0);
  EXPECT_EQ(stats.openConnections, 0);
}

TEST(Settings, KeepAliveRejectsIdleTimesNoSystemTakes) {
  auto server = CServerSocket::Create();
  EXPECT_NO_THROW(server->SetKeepAlive(std::chrono::seconds(32767)));
  EXPECT_NO_THROW(server->SetKeepAlive(std::chrono::seconds(-1)));  // the default
  try {
    server->SetKeepAlive(std::chrono::seconds(32768));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), 6);
  }
  auto client = CClientSocket::Create();
  try {
    client->SetKeepAlive(std::chrono::hours(10));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), 6);
  }
}

}  // namespace
