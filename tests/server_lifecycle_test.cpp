// The server endpoint's lifecycle: Listen and its errors, the accessors, accepting and the client
// ID, the listening instance's events, the sweep of closed connections, closing and destruction,
// and the thread's inbound queue shared by several endpoints.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "messages/packet_size.h"
#include "server/inbound_queue.h"
#include "support/error_matchers.h"
#include "support/fake_setup.h"
#include "support/fake_socket.h"
#include "support/ports.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/server_peers.h"
#include "tolvern/server_socket.h"
#include "transport/socketx.h"
#include "transport/wsa_errors.h"

using namespace tolvern;
using namespace tolvern::test;

namespace {

constexpr const char* kNotSet = "Object variable or With block variable not set";

/// A fake listener and the fake connections it accepts: peer 10.0.0.7, ports from `firstPort`
/// on, `step` apart (0: every peer has the same port).
struct FakeServer {
  explicit FakeServer(int16_t firstPort = 1043, int16_t step = 1)
      : setup([this, step](FakeSocket& s) {
          if (!listener) return;  // the listener itself
          s.remoteAddress = "10.0.0.7";
          s.remotePort = nextPort;
          nextPort = static_cast<int16_t>(nextPort + step);
        }),
        nextPort(firstPort) {
    server->Listen("127.0.0.1", 5000);
    listener = &fakes.Last();
  }
  /// Plays an accepted connection; returns its fake socket.
  FakeSocket& Accept(int16_t code = 0) {
    listener->RaiseAccept(++handle, code);
    return fakes.Last();
  }

  FakeSockets fakes;
  FakeSetup setup;
  int16_t nextPort;
  int32_t handle = 100;
  std::shared_ptr<CServerSocket> server = CServerSocket::Create();
  FakeSocket* listener = nullptr;
};

TEST(ServerLifecycle, ListensOnLoopbackAndNamesAcceptedPeersByAddressAndSignedPort) {
  auto server = CServerSocket::Create();
  std::vector<int16_t> connectCodes;
  std::vector<std::string> accepted;
  server->SocketConnect = [&](int16_t code, const std::string&) { connectCodes.push_back(code); };
  server->SocketAccept = [&](const std::string& id, int16_t code, const std::string& text) {
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text, "");
    accepted.push_back(id);
  };
  const int port = StartOnFreePort([&](int p) { server->Listen("127.0.0.1", p); });
  EXPECT_EQ(server->GetServerAddress(), "127.0.0.1");
  EXPECT_EQ(server->GetServerPort(), std::to_string(port));
  ASSERT_TRUE(PumpUntil([&] { return !connectCodes.empty(); }));
  EXPECT_EQ(connectCodes, std::vector<int16_t>{0});

  RawSocket peer = RawSocket::Connect(port);
  ASSERT_TRUE(PumpUntil([&] { return !accepted.empty(); }));
  // The system's own ports start at 32768, so the ID usually ends in a negative number.
  const int16_t signedPort = static_cast<int16_t>(peer.LocalPort());
  const std::string id = "127.0.0.1:" + std::to_string(signedPort);
  EXPECT_EQ(accepted, std::vector<std::string>{id});
  ASSERT_EQ(server->GetAllClients().Count(), 1);
  const std::shared_ptr<CClient>& client = server->GetAllClients().Item(id);
  EXPECT_EQ(client->GetClientID(), id);
  EXPECT_EQ(client->GetSocketState(), transport::state::kConnected);
  EXPECT_EQ(client->GetSocketStateString(), "Connected");
  EXPECT_EQ(client->GetMessageBufferSize(), 0);
}

TEST(ServerLifecycle, ClientIdWritesThePortAsASigned16BitNumber) {
  const struct {
    int port;
    const char* id;
  } cases[] = {{1043, "10.0.0.7:1043"},
               {32767, "10.0.0.7:32767"},
               {40000, "10.0.0.7:-25536"},
               {50000, "10.0.0.7:-15536"},
               {65535, "10.0.0.7:-1"}};
  for (const auto& c : cases) {
    FakeServer fake(static_cast<int16_t>(c.port));
    std::string announced;
    fake.server->SocketAccept = [&](const std::string& id, int16_t, const std::string&) {
      announced = id;
    };
    fake.Accept();
    EXPECT_EQ(announced, c.id);
    EXPECT_TRUE(fake.server->GetAllClients().Contains(c.id)) << c.id;
  }
}

TEST(ServerLifecycle, ListenWritesTheSettingsThenAddressPortAndStarts) {
  FakeSockets fakes;
  auto server = CServerSocket::Create();
  server->Listen(" 127.0.0.1 ", 32767);
  FakeSocket& listener = fakes.Last();
  const std::vector<std::string> expected = {
      "Blocking", "NoDelay",     "KeepAlive",    "ReceiveBufferSize", "SendBufferSize",
      "Linger",   "MaxReadSize", "MaxQueueSize", "LocalAddress",      "LocalPort",
      "Create",   "Bind",        "Listen"};
  EXPECT_EQ(listener.calls, expected);
  EXPECT_EQ(listener.EventMask(), transport::events::kAll);
  EXPECT_TRUE(listener.noDelay);
  EXPECT_EQ(listener.localAddress, " 127.0.0.1 ");  // handed over with its spaces
  EXPECT_EQ(server->GetServerAddress(), " 127.0.0.1 ");
  EXPECT_EQ(server->GetServerPort(), "32767");
}

TEST(ServerLifecycle, PortsOfZeroOrLessListenOn1678AndAbove32767Overflow) {
  for (int port : {0, -5}) {
    FakeSockets fakes;
    auto server = CServerSocket::Create();
    server->Listen("127.0.0.1", port);
    EXPECT_EQ(fakes.Last().localPort, 1678);
    EXPECT_EQ(server->GetServerPort(), "1678");
  }
  FakeSockets fakes;
  auto server = CServerSocket::Create();
  EXPECT_TOLVERN_ERROR_TEXT(server->Listen("127.0.0.1", 32768), errc::kOverflow,
                            "Overflow - Tolvern.DLL->CServerSocket.Listen()");
  // What was written before the port stays: the address, the registry, the instance.
  EXPECT_EQ(server->GetServerAddress(), "127.0.0.1");
  EXPECT_EQ(server->GetAllClients().Count(), 0);
  EXPECT_EQ(fakes.Last().calls.back(), "LocalAddress");
}

TEST(ServerLifecycle, BlankAddressListensOnTheComputersOwnAddress) {
  // Through a look-up instance that knows this computer's name.
  FakeSockets fakes;
  const std::string name = transport::GetThisComputerName();
  FakeSetup setup([&](FakeSocket& s) { s.hosts[name] = "10.1.2.3"; });
  auto server = CServerSocket::Create();
  server->Listen();
  ASSERT_EQ(fakes.created, 2);  // the listener, and the look-up instance released again
  ASSERT_EQ(fakes.live.size(), 1u);
  FakeSocket& listener = fakes.Last();
  EXPECT_EQ(listener.localAddress, "10.1.2.3");
  EXPECT_EQ(server->GetServerAddress(), "10.1.2.3");
  EXPECT_EQ(server->GetServerPort(), "1678");
  const std::vector<std::string> head(listener.calls.begin() + 8, listener.calls.begin() + 10);
  EXPECT_EQ(head, (std::vector<std::string>{"LocalAddress", "LocalPort"}));  // 0.0.0.0 and 0 first
}

TEST(ServerLifecycle, BlankAddressOverTheRealComponentIsTheLookedUpAddress) {
  auto server = CServerSocket::Create();
  const std::string own = server->GetTCPAddrByName(transport::GetThisComputerName());
  if (own.empty()) GTEST_SKIP() << "this computer's name does not resolve here";
  StartOnFreePort([&](int p) { server->Listen("   ", p); });
  EXPECT_EQ(server->GetServerAddress(), own);
  EXPECT_NE(server->GetServerAddress(), "0.0.0.0");
}

TEST(ServerLifecycle, BlankAddressThatDoesNotResolveFailsAndLeavesTheEndpointIdle) {
  FakeSockets fakes;  // its look-up instances know no names
  auto server = CServerSocket::Create();
  for (const char* blank : {"", "    "}) {
    try {
      server->Listen(blank, 5000);
      ADD_FAILURE() << "Listen succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), errc::kInvalidCall);
      EXPECT_EQ(e.Source(), "CServerSocket");
      EXPECT_EQ(e.Description(),
                "TCP/IP Address Must Be In ###.###.###.### Format. - "
                "Tolvern.DLL->CServerSocket.Listen()");
    }
    EXPECT_TRUE(fakes.live.empty());
    EXPECT_TOLVERN_ERROR_TEXT(
        server->GetServerAddress(), errc::kObjectNotSet,
        std::string(kNotSet) + " - Tolvern.DLL->CServerSocket.GetServerAddress()");
    EXPECT_TOLVERN_ERROR_TEXT(
        server->GetServerPort(), errc::kObjectNotSet,
        std::string(kNotSet) + " - Tolvern.DLL->CServerSocket.GetServerPort()");
    EXPECT_TOLVERN_ERROR_TEXT(server->GetAllClients(), errc::kObjectNotSet, kNotSet);
  }
}

TEST(ServerLifecycle, ComponentFailuresReachTheHostWithTheOperationsSuffix) {
  FakeSockets fakes;
  FakeSetup setup([](FakeSocket& s) {
    s.failures.emplace("Bind", transport::SocketError(transport::wsa::kAddressInUse));
  });
  auto server = CServerSocket::Create();
  try {
    server->Listen("127.0.0.1", 5000);
    ADD_FAILURE() << "Listen succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), transport::wsa::kAddressInUse);
    EXPECT_EQ(e.Source(), transport::kSocketErrorSource);
    EXPECT_EQ(e.Description(), transport::WsaDescription(transport::wsa::kAddressInUse) +
                                   " - Tolvern.DLL->CServerSocket.Listen()");
  }

  // A failing Disconnect in CloseServerSocket: the queue and registry are gone, the instance
  // stays.
  FakeSockets others;
  auto closing = CServerSocket::Create();
  closing->Listen("127.0.0.1", 5000);
  others.Last().failures.emplace("Disconnect",
                                 transport::SocketError(transport::wsa::kNetworkDown));
  EXPECT_TOLVERN_ERROR(closing->CloseServerSocket(), transport::wsa::kNetworkDown);
  EXPECT_TOLVERN_ERROR(closing->GetAllClients(), errc::kObjectNotSet);
  EXPECT_EQ(closing->GetServerAddress(), "127.0.0.1");
}

TEST(ServerLifecycle, DoneRaisesCloseForCode3ConnectForCode5AndNothingElse) {
  FakeServer fake;
  std::vector<std::string> events;
  fake.server->SocketClose = [&](int16_t code, const std::string& text) {
    events.push_back("close " + std::to_string(code) + " " + text);
  };
  fake.server->SocketConnect = [&](int16_t code, const std::string& text) {
    events.push_back("connect " + std::to_string(code) + " " + text);
  };
  fake.listener->lastErrorText = "Software caused connection abort";
  fake.listener->RaiseDone(transport::done::kStoppedListening, 10053);
  fake.listener->lastErrorText = "";
  fake.listener->RaiseDone(transport::done::kListening, 0);
  fake.listener->RaiseDone(4, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"close 10053 Software caused connection abort",
                                              "connect 0 "}));
}

TEST(ServerLifecycle, AcceptWithAnErrorCodeIsAnnouncedAndSweptUnlessConnected) {
  FakeServer fake;
  std::vector<int16_t> codes;
  bool closeIt = false;
  fake.server->SocketAccept = [&](const std::string& id, int16_t code, const std::string&) {
    codes.push_back(code);
    EXPECT_TRUE(fake.server->GetAllClients().Contains(id));  // registered when announced
    if (closeIt) fake.fakes.Last().state = transport::state::kClosed;
  };
  fake.Accept(10053);  // connected all the same: it stays
  closeIt = true;
  fake.Accept(10053);  // not connected: the sweep after the event removes it
  EXPECT_EQ(codes, (std::vector<int16_t>{10053, 10053}));
  EXPECT_EQ(fake.server->GetAllClients().Count(), 1);
  EXPECT_TRUE(fake.server->GetAllClients().Contains("10.0.0.7:1043"));
}

TEST(ServerLifecycle, ASecondConnectionUnderARegisteredIdReplacesItOnlyIfItIsNoLongerConnected) {
  FakeServer fake(1043, 0);  // every peer has the same address and port
  int announced = 0;
  fake.server->SocketAccept = [&](const std::string&, int16_t, const std::string&) { ++announced; };
  FakeSocket& first = fake.Accept();
  ASSERT_EQ(fake.fakes.live.size(), 2u);  // listener and first

  // Still connected: the new one is refused with 457, returned to the listening instance.
  fake.Accept();
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(fake.fakes.live.size(), 2u);  // the refused connection was released
  ASSERT_TRUE(fake.listener->LastHandlerError().has_value());
  EXPECT_EQ(fake.listener->LastHandlerError()->Number(), errc::kDuplicateKey);
  EXPECT_EQ(fake.listener->LastHandlerError()->Description(),
            "This key is already associated with an element of this collection - "
            "Tolvern.DLL->CServerSocket.objServerSocket_Accept()");
  EXPECT_EQ(fake.server->GetAllClients().Item("10.0.0.7:1043")->GetSocketState(),
            transport::state::kConnected);

  // Closed but not swept yet: the new connection takes its place.
  first.state = transport::state::kClosed;
  fake.listener->ClearLastHandlerError();
  FakeSocket& third = fake.Accept();
  EXPECT_FALSE(fake.listener->LastHandlerError().has_value());
  EXPECT_EQ(announced, 2);
  ASSERT_EQ(fake.server->GetAllClients().Count(), 1);
  EXPECT_EQ(fake.fakes.live.size(), 2u);  // listener and third; first released
  EXPECT_EQ(fake.fakes.live.back(), &third);
}

TEST(ServerLifecycle, SweepRemovesPeersThatClosedAndExaminesEachOnce) {
  auto idle = CServerSocket::Create();
  EXPECT_EQ(idle->ClearStaleClientSockets(), 0);

  ServerWithPeers s;
  RawSocket a = s.Connect();
  RawSocket b = s.Connect();
  RawSocket c = s.Connect();
  RawSocket d = s.Connect();
  const std::string keptA = s.IdOf(a), keptD = s.IdOf(d);
  std::shared_ptr<CClient> clientB = s.ClientOf(b), clientC = s.ClientOf(c);
  // Two neighbours close: removing one must not make the walk skip the other.
  b.Close();
  c.Reset();
  ASSERT_TRUE(PumpUntil([&] {
    return clientB->GetSocketState() != transport::state::kConnected &&
           clientC->GetSocketState() != transport::state::kConnected;
  }));
  // The socket of a closed peer is given back at once, though still registered.
  EXPECT_EQ(clientB->GetSocketStateString(), "Closed");
  EXPECT_EQ(s.server->GetAllClients().Count(), 4);
  clientB.reset();
  clientC.reset();

  EXPECT_EQ(s.server->ClearStaleClientSockets(), 2);
  auto& clients = s.server->GetAllClients();
  ASSERT_EQ(clients.Count(), 2);
  EXPECT_EQ(clients.Item(1)->GetClientID(), keptA);
  EXPECT_EQ(clients.Item(2)->GetClientID(), keptD);
  EXPECT_EQ(s.server->ClearStaleClientSockets(), 0);
}

TEST(ServerLifecycle, EachAcceptSweepsConnectionsClosedMeanwhile) {
  ServerWithPeers s;
  RawSocket a = s.Connect();
  std::shared_ptr<CClient> client = s.ClientOf(a);
  client->CloseSocket();
  EXPECT_EQ(client->GetSocketState(), socket_state::kNone);
  EXPECT_TOLVERN_ERROR_TEXT(
      client->GetSocketStateString(), errc::kObjectNotSet,
      std::string(kNotSet) + " - Tolvern.DLL->CClient.GetSocketStateString()");
  client->SendMessage("<!010010x!>");  // closed: nothing, no error
  EXPECT_TRUE(a.WaitPeerClosed());
  EXPECT_EQ(s.server->GetAllClients().Count(), 1);  // until the next sweep

  RawSocket b = s.Connect();
  EXPECT_EQ(s.server->GetAllClients().Count(), 1);
  EXPECT_TRUE(s.server->GetAllClients().Contains(s.IdOf(b)));
}

// The accept sweep looks only at what closed since the last one, unless the host changed the
// collection: then it walks it all, so a closed connection or a null entry the host put in goes.
TEST(ServerLifecycle, EachAcceptSweepsWhatClosedMeanwhileAndWhatTheHostPutIn) {
  ServerWithPeers s;
  RawSocket a = s.Connect(), b = s.Connect();
  std::shared_ptr<CClient> clientA = s.ClientOf(a);
  const std::string idA = s.IdOf(a);
  a.Close();  // the peer leaves: its connection's Close event notes it
  ASSERT_TRUE(PumpUntil([&] { return clientA->GetSocketState() != transport::state::kConnected; }));
  RawSocket c = s.Connect();
  ASSERT_TRUE(PumpUntil([&] { return !s.server->GetAllClients().Contains(idA); }));
  EXPECT_EQ(s.server->GetAllClients().Count(), 2);

  // The host puts in a closed connection under another key, and a null entry.
  clientA->CloseSocket();
  CServerSocket::Clients& clients = s.server->GetAllClients();
  clients.Add(clientA, "closed one");
  clients.Add(nullptr, "null one");
  RawSocket d = s.Connect();
  EXPECT_FALSE(clients.Contains("closed one"));
  EXPECT_FALSE(clients.Contains("null one"));
  EXPECT_EQ(clients.Count(), 3);

  // The same through the writable Item: the entry is replaced in place.
  const std::string idB = s.IdOf(b);
  clients.Item(idB) = nullptr;
  RawSocket e = s.Connect();
  EXPECT_FALSE(clients.Contains(idB));
  EXPECT_EQ(clients.Count(), 3);

  // The explicit sweep still finds what no event has reported yet.
  clients.Add(nullptr, "another");
  EXPECT_EQ(s.server->ClearStaleClientSockets(), 1);
}

// A null entry a host puts into the collection is skipped by every send and removed by the sweep.
TEST(ServerLifecycle, ANullEntryInTheCollectionIsSkippedBySendsAndSwept) {
  ServerWithPeers s;
  RawSocket a = s.Connect(), b = s.Connect();
  CServerSocket::Clients& clients = s.server->GetAllClients();
  clients.Add(nullptr, "nobody");
  clients.Add(nullptr);
  EXPECT_NO_THROW(s.server->SendMessage(1001, "to all"));
  EXPECT_NO_THROW(s.server->SendMessage(1001, "to nobody", "nobody"));
  a.SendAll("<!010011relayed!>");
  ASSERT_TRUE(s.RaiseUntil(1));
  EXPECT_EQ(ReceiveBytes(a, 16), "<!010011to all!>");
  EXPECT_EQ(ReceiveBytes(b, 16 + 17), "<!010011to all!><!010011relayed!>");
  EXPECT_EQ(s.server->ClearStaleClientSockets(), 2);
  EXPECT_EQ(clients.Count(), 2);
}

// A connection a host still holds is closed with its endpoint and queues nothing more, also one
// the host took out of the registry (it closes at its next arrival).
TEST(ServerLifecycle, AConnectionTheHostHoldsIsClosedWithItsEndpoint) {
  const struct {
    const char* how;
    bool removed;
    std::function<void(ServerWithPeers&)> end;
  } cases[] = {
      {"CloseServerSocket", false, [](ServerWithPeers& s) { s.server->CloseServerSocket(); }},
      {"Listen", false,
       [](ServerWithPeers& s) {
         s.port = StartOnFreePort([&](int p) { s.server->Listen("127.0.0.1", p); });
       }},
      {"destruction", false, [](ServerWithPeers& s) { s.server.reset(); }},
      {"removed, then CloseServerSocket", true,
       [](ServerWithPeers& s) { s.server->CloseServerSocket(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    ServerWithPeers s;
    RawSocket peer = s.Connect();
    std::shared_ptr<CClient> held = s.ClientOf(peer);
    if (c.removed) s.server->GetAllClients().Remove(s.IdOf(peer));
    c.end(s);
    if (!c.removed) {
      EXPECT_EQ(held->GetSocketState(), socket_state::kNone);
    }
    peer.SendAll("<!010010late!>");
    EXPECT_TRUE(PumpUntil([&] { return peer.PeerClosed(); }));
    EXPECT_EQ(held->GetSocketState(), socket_state::kNone);
    auto idle = CServerSocket::Create();
    std::size_t raised = 0;
    idle->SocketMSGReceive = [&](const std::shared_ptr<CMessage>&) { ++raised; };
    PumpPending();
    idle->RaiseMessages();
    EXPECT_EQ(raised, 0u);
    EXPECT_EQ(mglobal::QueuedMessageCount(), 0u);
  }
}

// SocketClientClose: raised from the loop when a connection closes without the host or the
// endpoint closing it, with the reason; the connection stays registered until it is swept.
TEST(ServerLifecycle, SocketClientCloseTellsWhichConnectionClosedAndWhy) {
  ServerWithPeers s;
  struct Closed {
    std::string id;
    int16_t code;
    std::string text;
    bool registered;
  };
  std::vector<Closed> closes;
  s.server->SocketClientClose = [&](const std::string& id, int16_t code, const std::string& text) {
    const auto& clients = s.server->GetAllClients();
    closes.push_back({id, code, text, clients.Contains(id)});
  };

  RawSocket leaving = s.Connect(), resetting = s.Connect();
  const std::string leavingId = s.IdOf(leaving), resettingId = s.IdOf(resetting);
  leaving.Close();
  ASSERT_TRUE(PumpUntil([&] { return closes.size() == 1; }));
  resetting.Reset();
  ASSERT_TRUE(PumpUntil([&] { return closes.size() == 2; }));
  EXPECT_EQ(closes[0].id, leavingId);
  EXPECT_EQ(closes[0].code, 0);
  EXPECT_EQ(closes[0].text, "");
  EXPECT_TRUE(closes[0].registered);
  EXPECT_EQ(closes[1].id, resettingId);
  EXPECT_EQ(closes[1].code, transport::wsa::kConnectionReset);
  EXPECT_EQ(closes[1].text, transport::WsaDescription(transport::wsa::kConnectionReset));
  EXPECT_EQ(s.server->ClearStaleClientSockets(), 2);

  // A peer that stops reading is closed at the outgoing bound.
  s.server->SetMaxQueueSize(64 * 1024);
  RawSocket stalled = RawSocket::Connect(s.port, 4096);
  ASSERT_TRUE(PumpUntil([&] { return s.server->GetAllClients().Count() == 1; }));
  const std::string stalledId = s.IdOf(stalled);
  const std::string text(32 * 1024, 'z');
  ASSERT_TRUE(PumpUntil([&] {
    s.server->SendMessage(1001, text);
    return closes.size() == 3;
  }));
  EXPECT_EQ(closes[2].id, stalledId);
  EXPECT_EQ(closes[2].code, transport::wsa::kConnectionAborted);

  // Lowering the bound below what a connection already owes closes it at once: the host is told
  // from the loop.
  s.server->SetMaxQueueSize(0);
  RawSocket owing = RawSocket::Connect(s.port, 4096);
  ASSERT_TRUE(PumpUntil([&] { return s.server->GetAllClients().Contains(s.IdOf(owing)); }));
  std::shared_ptr<CClient> owingClient = s.ClientOf(owing);
  for (int i = 0; i < 16; ++i) s.server->SendMessage(1001, text, s.IdOf(owing));
  s.server->SetMaxQueueSize(1024);
  EXPECT_NE(owingClient->GetSocketState(), transport::state::kConnected);
  EXPECT_EQ(closes.size(), 3u);  // not from inside the setter
  ASSERT_TRUE(PumpUntil([&] { return closes.size() == 4; }));
  EXPECT_EQ(closes[3].id, s.IdOf(owing));
  EXPECT_EQ(closes[3].code, transport::wsa::kConnectionAborted);
  s.server->SetMaxQueueSize(0);

  // Closes the host or the endpoint makes raise nothing.
  RawSocket closedByHost = s.Connect(), closedWithEndpoint = s.Connect();
  s.ClientOf(closedByHost)->CloseSocket();
  EXPECT_TRUE(closedByHost.WaitPeerClosed());
  s.server->CloseServerSocket();
  EXPECT_TRUE(closedWithEndpoint.WaitPeerClosed());
  PumpPending();
  EXPECT_EQ(closes.size(), 4u);
}

// The handler may sweep the connection it is told of (which releases it) or close the endpoint.
TEST(ServerLifecycle, SocketClientCloseHandlersMaySweepOrClose) {
  ServerWithPeers s;
  int told = 0;
  s.server->SocketClientClose = [&](const std::string& id, int16_t, const std::string&) {
    ++told;
    EXPECT_EQ(s.server->ClearStaleClientSockets(), 1);
    EXPECT_FALSE(s.server->GetAllClients().Contains(id));
    if (told == 2) s.server->CloseServerSocket();
  };
  RawSocket a = s.Connect(), b = s.Connect(), c = s.Connect();
  a.Close();
  ASSERT_TRUE(PumpUntil([&] { return told == 1; }));
  b.Reset();
  ASSERT_TRUE(PumpUntil([&] { return told == 2; }));
  EXPECT_TRUE(c.WaitPeerClosed());
  EXPECT_EQ(told, 2);
}

TEST(ServerLifecycle, CloseListenAgainAndDestructionReleaseTheConnections) {
  ServerWithPeers s;
  RawSocket a = s.Connect();
  const int firstPort = s.port;

  // Listen anew: the old listener and the old connections are released.
  s.port = StartOnFreePort([&](int p) { s.server->Listen("127.0.0.1", p); });
  EXPECT_TRUE(a.WaitPeerClosed());
  EXPECT_EQ(s.server->GetAllClients().Count(), 0);
  EXPECT_THROW(RawSocket::Connect(firstPort, 0, std::chrono::milliseconds(500)),
               std::runtime_error);
  RawSocket b = s.Connect();

  s.server->CloseServerSocket();
  EXPECT_TRUE(b.WaitPeerClosed());
  EXPECT_TOLVERN_ERROR(s.server->GetAllClients(), errc::kObjectNotSet);
  EXPECT_TOLVERN_ERROR(s.server->GetServerPort(), errc::kObjectNotSet);
  s.server->CloseServerSocket();  // twice: nothing more to do
  EXPECT_EQ(s.server->ClearStaleClientSockets(), 0);

  s.port = StartOnFreePort([&](int p) { s.server->Listen("127.0.0.1", p); });
  RawSocket c = s.Connect();
  s.server.reset();
  EXPECT_TRUE(c.WaitPeerClosed());
}

TEST(ServerLifecycle, GetTCPAddrByNameLooksUpAndNeverFails) {
  auto server = CServerSocket::Create();
  EXPECT_EQ(server->GetTCPAddrByName("localhost"), "127.0.0.1");
  EXPECT_EQ(server->GetTCPAddrByName("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(server->GetTCPAddrByName("no-such-host.invalid"), "");

  FakeSockets fakes;
  for (const char* blank : {"", "   "}) EXPECT_EQ(server->GetTCPAddrByName(blank), "");
  EXPECT_EQ(fakes.created, 0);  // no instance for a blank name

  {
    FakeSetup setup([&](FakeSocket& s) { s.hosts["box"] = "10.9.8.7"; });
    EXPECT_EQ(server->GetTCPAddrByName("box"), "10.9.8.7");
  }
  FakeSetup failing([](FakeSocket& s) {
    s.failures.emplace("Create", transport::SocketError(transport::wsa::kTooManyOpenSockets));
  });
  EXPECT_EQ(server->GetTCPAddrByName("localhost"), "");
  EXPECT_TRUE(fakes.live.empty());
}

TEST(ServerLifecycle, SetMaxPacketSizeStoresForTheThread) {
  auto server = CServerSocket::Create();
  server->SetMaxPacketSize(10);
  EXPECT_EQ(mglobal::GetMaxPacketSize(), 10);
  server->SetMaxPacketSize(0);
  EXPECT_EQ(mglobal::GetMaxPacketSize(), 1000000);
}

TEST(ServerLifecycle, AcceptHandlersMayCloseRestartOrDropTheEndpoint) {
  // Close inside SocketAccept.
  {
    ServerWithPeers s;
    s.server->SocketAccept = [&](const std::string&, int16_t, const std::string&) {
      s.server->CloseServerSocket();
    };
    RawSocket a = RawSocket::Connect(s.port);
    EXPECT_TRUE(PumpUntil([&] { return a.PeerClosed(); }));
    EXPECT_TOLVERN_ERROR(s.server->GetAllClients(), errc::kObjectNotSet);
  }
  // Listen anew inside SocketAccept.
  {
    ServerWithPeers s;
    int second = 0;
    s.server->SocketAccept = [&](const std::string&, int16_t, const std::string&) {
      s.server->SocketAccept = nullptr;
      second = StartOnFreePort([&](int p) { s.server->Listen("127.0.0.1", p); });
    };
    RawSocket a = RawSocket::Connect(s.port);
    EXPECT_TRUE(PumpUntil([&] { return a.PeerClosed(); }));
    ASSERT_NE(second, 0);
    s.port = second;
    RawSocket b = s.Connect();
    EXPECT_EQ(s.server->GetAllClients().Count(), 1);
  }
  // Drop the host's last reference inside SocketAccept.
  {
    ServerWithPeers s;
    std::weak_ptr<CServerSocket> watch = s.server;
    s.server->SocketAccept = [&](const std::string&, int16_t, const std::string&) {
      s.server.reset();
    };
    RawSocket a = RawSocket::Connect(s.port);
    ASSERT_TRUE(PumpUntil([&] { return watch.expired(); }));
    EXPECT_TRUE(a.WaitPeerClosed());
  }
}

TEST(ServerLifecycle, EndpointsOfOneThreadDropOnlyTheirOwnQueuedMessages) {
  ServerWithPeers first, second;
  RawSocket a = first.Connect();
  RawSocket b = second.Connect();
  a.SendAll("<!010010from a!>");
  b.SendAll("<!010010from b!>");
  ASSERT_TRUE(PumpUntil([] { return mglobal::QueuedMessageCount() == 2; }));

  auto third = CServerSocket::Create();  // making an endpoint leaves the queue alone
  EXPECT_EQ(mglobal::QueuedMessageCount(), 2u);
  second.server->CloseServerSocket();  // drops b's message only
  EXPECT_EQ(mglobal::QueuedMessageCount(), 1u);

  // RaiseMessages of any endpoint raises the messages of all of them, each on its own endpoint.
  RawSocket a2 = first.Connect();
  a2.SendAll("<!010010again a!>");
  ASSERT_TRUE(PumpUntil([] { return mglobal::QueuedMessageCount() == 2; }));
  second.server->RaiseMessages();
  EXPECT_TRUE(second.messages.empty());
  ASSERT_EQ(first.messages.size(), 2u);
  EXPECT_EQ(first.messages[0]->Message(), "from a");
  EXPECT_EQ(first.messages[1]->Message(), "again a");

  a.SendAll("<!010010lost!>");
  ASSERT_TRUE(PumpUntil([] { return mglobal::QueuedMessageCount() == 1; }));
  first.server.reset();  // destruction drops its own
  EXPECT_EQ(mglobal::QueuedMessageCount(), 0u);
}

}  // namespace

// The server's lines of the host-facing interface, written exactly as a host writes them.
TEST(ServerLifecycle, InterfaceAsWritten) {
  FakeSockets fakes;
  FakeSetup setup([](FakeSocket& s) { s.hosts["localhost"] = "127.0.0.1"; });
  auto ds = std::make_shared<CDataSet>();
  std::string clientId = "10.0.0.7:1043";
  // clang-format off
  auto server = CServerSocket::Create();
  server->SocketAccept = [](const std::string& id, int16_t code, const std::string& err) { (void)id; (void)code; (void)err; };
  server->SocketMSGReceive = [](const std::shared_ptr<CMessage>& m) { (void)m; };
  server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& r) { r->SetReturnString("ok"); server->ReplyRPC(r); };
  server->SocketConnect = [](int16_t, const std::string&) {};
  server->SocketClose = [](int16_t, const std::string&) {};
  server->Listen("127.0.0.1", 5000);
  server->SendMessage(1001, "hi");
  server->SendMessageObject(1002, ds, clientId);
  server->RaiseMessages(); server->GetServerAddress(); server->GetServerPort();
  server->ClearStaleClientSockets(); Collection<std::shared_ptr<CClient>>& all = server->GetAllClients();
  const int32_t count = all.Count();  // the registry's own collection: gone with CloseServerSocket
  server->SetMaxPacketSize(1000000); std::string found = server->GetTCPAddrByName("localhost"); server->CloseServerSocket();
  server->SetMaxBufferSize(256 << 20); server->SetMaxQueueSize(256 << 20);
  // clang-format on
  EXPECT_EQ(count, 0);
  EXPECT_EQ(found, "127.0.0.1");
}

// The registry's collection lives as long as the endpoint: a reference taken from
// GetAllClients() never dangles; it is emptied by CloseServerSocket and refilled by Listen.
TEST(ServerLifecycle, RegistryReferenceOutlivesCloseAndListen) {
  FakeServer fake;
  fake.Accept();
  CServerSocket::Clients& clients = fake.server->GetAllClients();
  ASSERT_EQ(clients.Count(), 1);
  fake.server->CloseServerSocket();
  EXPECT_EQ(clients.Count(), 0);
  EXPECT_TOLVERN_ERROR(fake.server->GetAllClients(), errc::kObjectNotSet);
  fake.server->Listen("127.0.0.1", 5000);
  fake.listener = &fake.fakes.Last();
  fake.Accept();
  fake.Accept();
  EXPECT_EQ(clients.Count(), 2);
  EXPECT_EQ(&clients, &fake.server->GetAllClients());
}
