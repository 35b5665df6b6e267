// Whose and when, over real loopback sockets: with several server endpoints on one thread each
// message is relayed through and raised on the endpoint that received it; a connection's close
// is raised after the messages it sent before it; a peer that ends its sending side still gets
// its answers, then the close.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/inbound_queue.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/server_peers.h"
#include "tolvern/event_loop.h"
#include "tolvern/server_socket.h"

using namespace tolvern;
using namespace tolvern::test;
using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

namespace {

bool QueuedReaches(std::size_t count) {
  return PumpUntil([&] { return mglobal::QueuedMessageCount() >= count; });
}

std::string RequestFrame(int32_t id) {
  CRPC request;
  request.SetRPCID(id);
  return WireFrame(1, false, request.CreateRPCStream());
}

/// What `peer` receives until it reads the end of the stream (pumping the loop meanwhile).
std::string ReceiveUntilClosed(RawSocket& peer) {
  std::string got;
  bool closed = false;
  PumpUntil([&] {
    got += peer.TryReceive(&closed);
    return closed;
  });
  EXPECT_TRUE(closed);
  return got;
}

/// Records the messages, calls and closes an endpoint raises, in one list, answering calls,
/// for as long as it lives.
struct Events {
  explicit Events(ServerWithPeers& s) : server(*s.server) {
    server.SocketMSGReceive = [this](const std::shared_ptr<CMessage>& m) {
      list.push_back("message " + m->Message());
    };
    server.SocketRPCReceive = [this](const std::shared_ptr<CRPC>& call) {
      list.push_back("call");
      call->SetReturnString("answered");
      server.ReplyRPC(call);
    };
    server.SocketClientClose = [this](const std::string&, int16_t code, const std::string&) {
      list.push_back("close " + std::to_string(code));
    };
  }
  ~Events() {
    server.SocketMSGReceive = nullptr;
    server.SocketRPCReceive = nullptr;
    server.SocketClientClose = nullptr;
  }
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;
  CServerSocket& server;
  Texts list;
};

// Two endpoints on one thread: the first one's RaiseMessages takes the thread's queue, and what
// the second one's connections sent is relayed to the second one's other clients and raised on
// the second one, whose ReplyRPC reaches the caller.
TEST(ServerRaise, EachMessageIsRelayedThroughAndRaisedOnTheEndpointThatReceivedIt) {
  ServerWithPeers a, b;
  RawSocket a1 = a.Connect();
  RawSocket b1 = b.Connect(), b2 = b.Connect();
  Events onA(a), onB(b);
  const std::string broadcast = "<!010011to the others!>";
  b1.SendAll(broadcast + RequestFrame(7));
  ASSERT_TRUE(QueuedReaches(2));
  a.server->RaiseMessages();
  EXPECT_TRUE(onA.list.empty());
  EXPECT_EQ(onB.list, (Texts{"message to the others", "call"}));
  EXPECT_EQ(ReceiveBytes(b2, broadcast.size()), broadcast);
  std::string reply;
  ASSERT_TRUE(PumpUntil([&] {
    reply += b1.TryReceive();
    return reply.find("answered") != std::string::npos;
  }));
  // Nothing reached the first endpoint's client: a marker sent now is the first it gets.
  a.server->SendMessage(4242, "marker", ServerWithPeers::IdOf(a1));
  EXPECT_EQ(ReceiveBytes(a1, 16), "<!042420marker!>");
}

// A message taken by one endpoint's RaiseMessages whose own endpoint has gone meanwhile is
// dropped and counted by the endpoint that took it.
TEST(ServerRaise, AMessageWhoseEndpointHasGoneIsDroppedAndCounted) {
  ServerWithPeers a;
  auto b = std::make_unique<ServerWithPeers>();
  RawSocket fromA = a.Connect(), fromB = b->Connect();
  fromA.SendAll("<!010010first!>");
  ASSERT_TRUE(QueuedReaches(1));
  fromB.SendAll("<!010010orphan!>");
  ASSERT_TRUE(QueuedReaches(2));
  a.server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    a.messages.push_back(m);
    b.reset();  // the other endpoint goes while this call holds its message
  };
  a.server->RaiseMessages();
  ASSERT_EQ(a.messages.size(), 1u);
  EXPECT_EQ(a.messages[0]->Message(), "first");
  EXPECT_EQ(a.server->GetStatistics().messagesOrphaned, 1);
  EXPECT_EQ(mglobal::QueuedMessageCount(), 0u);
}

// A connection closed while its messages wait (here at the bound on partial frames): the host
// hears of the close after them. One with nothing waiting is told from the loop at once.
TEST(ServerRaise, AConnectionsCloseIsRaisedAfterEveryMessageItSentBeforeIt) {
  ServerWithPeers s;
  Events events(s);
  RawSocket peer = s.Connect(), idle = s.Connect();
  const std::shared_ptr<CClient> connection = s.ClientOf(peer);
  peer.SendAll("<!010010one!><!010010two!><!010010" + std::string(100, 'x'));
  ASSERT_TRUE(QueuedReaches(2));
  ASSERT_TRUE(PumpUntil([&] { return connection->GetMessageBufferSize() > 0; }));
  s.server->SetMaxTotalBufferSize(1);  // closes the connection holding the partial frame
  EXPECT_NE(connection->GetSocketState(), socket_state::kConnected);
  PumpPending();  // where the close is told when nothing waits
  EXPECT_TRUE(events.list.empty());
  s.server->RaiseMessages();
  EXPECT_EQ(events.list, (Texts{"message one", "message two", "close 10053"}));

  idle.Reset();  // 10054, or 0 where the system reports a reset as the end of the stream
  ASSERT_TRUE(PumpUntil([&] { return events.list.size() == 4; }));
  EXPECT_EQ(events.list.back().rfind("close ", 0), 0u);
}

// A peer that ends its sending side after its requests (as `socat -t1` and `nc -q 1` do) is
// still answered: its messages are raised, the reply leaves, then the connection closes and
// SocketClientClose(0) follows.
TEST(ServerRaise, APeerThatEndsItsSendingSideGetsItsAnswerThenTheClose) {
  ServerWithPeers s;
  Events events(s);
  RawSocket peer = s.Connect();
  peer.SendAll("<!010010hello!>" + RequestFrame(7));
  peer.ShutdownWrite();
  const Timer pump = EventLoop::Current().Every(1ms, [&] { s.server->RaiseMessages(); });
  const std::string got = ReceiveUntilClosed(peer);
  EXPECT_EQ(got.rfind("<!00001", 0), 0u) << got;
  EXPECT_NE(got.find("answered"), std::string::npos) << got;
  ASSERT_TRUE(PumpUntil([&] { return events.list.size() == 3; }));
  EXPECT_EQ(events.list, (Texts{"message hello", "call", "close 0"}));
}

// The wait after a peer's end of stream lasts the linger time at most: a host that does not
// raise meanwhile finds the connection closed, and still hears of the close after its message.
TEST(ServerRaise, AConnectionWhosePeerEndedItsSendingSideWaitsAtMostTheLingerTime) {
  ServerWithPeers s;
  s.server->SetLingerTime(100ms);
  Events events(s);
  RawSocket peer = s.Connect();
  peer.SendAll("<!010010late!>");
  peer.ShutdownWrite();
  EXPECT_EQ(ReceiveUntilClosed(peer), "");
  EXPECT_TRUE(events.list.empty());
  s.server->RaiseMessages();
  EXPECT_EQ(events.list, (Texts{"message late", "close 0"}));
}

}  // namespace
