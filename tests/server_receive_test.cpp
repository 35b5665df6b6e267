// The server's receive path: frames written by raw TCP peers, however the bytes are cut into
// reads, become queued messages stamped with the connection's client ID, in order and once.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "server/inbound_queue.h"
#include "support/fake_setup.h"
#include "support/fake_socket.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/server_peers.h"
#include "tolvern/server_socket.h"
#include "transport/socketx.h"

using namespace tolvern;
using namespace tolvern::test;

namespace {

std::vector<std::string> TextsOf(const std::vector<std::shared_ptr<CMessage>>& messages) {
  std::vector<std::string> texts;
  for (const auto& m : messages) texts.push_back(m->Message());
  return texts;
}

TEST(ServerReceive, ThreeFramesInOneReadAreQueuedInOrderWithTheClientId) {
  ServerWithPeers s;
  RawSocket peer = s.Connect();
  peer.SendAll("<!010010one!><!010050two!>  <!020001three!>");
  ASSERT_TRUE(s.RaiseUntil(3));
  ASSERT_EQ(s.messages.size(), 3u);
  EXPECT_EQ(TextsOf(s.messages), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(s.messages[1]->MessageID(), 1005);
  EXPECT_EQ(s.messages[2]->MessageID(), 2000);
  for (const auto& m : s.messages) EXPECT_EQ(m->FromClient(), s.IdOf(peer));
  EXPECT_FALSE(s.messages[0]->Broadcast());
}

TEST(ServerReceive, AFrameSplitOverTwoReadsIsQueuedOnceAfterTheSecond) {
  ServerWithPeers s;
  RawSocket peer = s.Connect();
  std::shared_ptr<CClient> client = s.ClientOf(peer);
  const std::string frame = "<!010010split in two!>";
  peer.SendAll(frame.substr(0, 9));
  ASSERT_TRUE(PumpUntil([&] { return client->GetMessageBufferSize() == 9; }));
  EXPECT_EQ(mglobal::QueuedMessageCount(), 0u);
  peer.SendAll(frame.substr(9));
  ASSERT_TRUE(s.RaiseUntil(1));
  EXPECT_EQ(TextsOf(s.messages), std::vector<std::string>{"split in two"});
  EXPECT_EQ(client->GetMessageBufferSize(), 0);
}

TEST(ServerReceive, AFrameCutInto10BytePacketsIsJoinedOnce) {
  ServerWithPeers s;
  RawSocket peer = s.Connect();
  std::shared_ptr<CClient> client = s.ClientOf(peer);
  const std::string text = "a text long enough for several packets, with <! and ! inside.";
  const std::string frame = WireFrame(1001, false, text);
  ASSERT_NE(frame.size() % 10, 0u);
  for (std::size_t end = 10; end < frame.size(); end += 10) {
    peer.SendAll(frame.substr(end - 10, 10));
    // Each packet is read on its own before the next is sent.
    ASSERT_TRUE(
        PumpUntil([&] { return client->GetMessageBufferSize() == static_cast<int32_t>(end); }));
  }
  peer.SendAll(frame.substr(frame.size() / 10 * 10));
  ASSERT_TRUE(s.RaiseUntil(1));
  EXPECT_EQ(TextsOf(s.messages), std::vector<std::string>{text});
  EXPECT_EQ(client->GetMessageBufferSize(), 0);
  s.server->RaiseMessages();
  EXPECT_EQ(s.messages.size(), 1u);
}

TEST(ServerReceive, TextThatIsNoFrameIsDroppedWithoutLosingTheFramesAroundIt) {
  ServerWithPeers s;
  RawSocket peer = s.Connect();
  // Stray text, a frame that cannot parse (its ID overflows), a too-short candidate, and a
  // frame end cut between two reads.
  peer.SendAll("garbage <!010010first!> junk <!9e99910bad!> <!x!> <!010010second!");
  ASSERT_TRUE(PumpUntil([&] { return s.ClientOf(peer)->GetMessageBufferSize() > 0; }));
  peer.SendAll("><!010010third!>");
  ASSERT_TRUE(s.RaiseUntil(3));
  EXPECT_EQ(TextsOf(s.messages), (std::vector<std::string>{"first", "second", "third"}));
}

TEST(ServerReceive, APartialFrameLongerThanTheMaxBufferSizeIsDropped) {
  ServerWithPeers s;
  s.server->SetMaxBufferSize(64);  // applies to the connections to come and those registered
  RawSocket peer = s.Connect();
  peer.SendAll("<!010010" + std::string(200, 'x') + "!><!010010fits!>");
  ASSERT_TRUE(s.RaiseUntil(1));
  EXPECT_EQ(TextsOf(s.messages), std::vector<std::string>{"fits"});

  s.server->SetMaxBufferSize(0);  // the default again: a long frame fits
  const std::string longText(100000, 'y');
  peer.SendAll(WireFrame(1001, false, longText));
  ASSERT_TRUE(s.RaiseUntil(2));
  EXPECT_EQ(s.messages[1]->Message(), longText);
}

// SetMaxBufferSize lowered below a connection's held partial frame drops it at once, and the
// connection goes on: the next frame is raised, and nothing leaves the loop but what the host
// raises.
TEST(ServerReceive, LoweringTheMaxBufferSizeBelowAHeldFrameDropsItAtOnce) {
  ServerWithPeers s;
  RawSocket peer = s.Connect();
  peer.SendAll("<!010010" + std::string(300, 'x'));
  ASSERT_TRUE(PumpUntil([&] { return s.ClientOf(peer)->GetMessageBufferSize() == 308; }));
  s.server->SetMaxBufferSize(100);
  EXPECT_EQ(s.ClientOf(peer)->GetMessageBufferSize(), 0);
  peer.SendAll(std::string(50, 'y') + "!><!010010after!>");
  ASSERT_NO_THROW(ASSERT_TRUE(s.RaiseUntil(1)));
  EXPECT_EQ(TextsOf(s.messages), std::vector<std::string>{"after"});
}

TEST(ServerReceive, FramesFromSeveralPeersKeepTheirOwnClientIdsAndBuffers) {
  ServerWithPeers s;
  RawSocket a = s.Connect();
  RawSocket b = s.Connect();
  a.SendAll("<!010010from a, pa");
  ASSERT_TRUE(PumpUntil([&] { return s.ClientOf(a)->GetMessageBufferSize() > 0; }));
  b.SendAll("<!010010from b!>");
  ASSERT_TRUE(s.RaiseUntil(1));
  a.SendAll("rt two!>");
  ASSERT_TRUE(s.RaiseUntil(2));
  EXPECT_EQ(TextsOf(s.messages), (std::vector<std::string>{"from b", "from a, part two"}));
  EXPECT_EQ(s.messages[0]->FromClient(), s.IdOf(b));
  EXPECT_EQ(s.messages[1]->FromClient(), s.IdOf(a));
}

TEST(ServerReceive, AReceiveWithAnErrorCodeReadsNothing) {
  FakeSockets fakes;
  FakeSetup setup([](FakeSocket& s) {
    s.remoteAddress = "10.0.0.7";
    s.remotePort = 1043;
  });
  auto server = CServerSocket::Create();
  server->Listen("127.0.0.1", 5000);
  fakes.Last().RaiseAccept(7, 0);
  FakeSocket& connection = fakes.Last();
  EXPECT_EQ(connection.attachedHandle, 7);
  EXPECT_EQ(connection.maxQueueSize, 0);  // the endpoint's default bound

  connection.incoming = "<!010010hello!>";
  connection.RaiseReceive(10054);
  EXPECT_TRUE(std::find(connection.calls.begin(), connection.calls.end(), "Read") ==
              connection.calls.end());
  connection.RaiseReceive(0);
  std::vector<std::shared_ptr<CMessage>> raised;
  server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) { raised.push_back(m); };
  server->RaiseMessages();
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0]->FromClient(), "10.0.0.7:1043");

  server->SetMaxQueueSize(4096);  // registered connections take a new bound at once
  EXPECT_EQ(connection.maxQueueSize, 4096);
}

}  // namespace
