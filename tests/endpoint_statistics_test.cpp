// The endpoints' statistics over real loopback sockets: what one side counts as sent the other
// counts as received, and the totals outlive the connections.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/recording_client.h"
#include "support/server_peers.h"
#include "tolvern/tolvern.h"

using namespace std::chrono_literals;
using namespace tolvern;
using tolvern::test::PumpUntil;
using tolvern::test::RawSocket;
using tolvern::test::RecordingClient;
using tolvern::test::ServerWithPeers;
using tolvern::test::WireFrame;

namespace {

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
