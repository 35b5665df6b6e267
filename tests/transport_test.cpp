// SocketX over real loopback sockets: listening, accepting, connecting, reading, writing, closing,
// look-ups, the outgoing bound, nesting, and when events may and may not arrive.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/child_role.h"
#include "support/error_matchers.h"
#include "support/fake_socket.h"
#include "support/ports.h"
#include "support/process_stats.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/sockets.h"
#include "tolvern/event_loop.h"
#include "tolvern/event_loop_asio.h"
#include "transport/platform.h"
#include "transport/socketx.h"
#include "transport/wsa_errors.h"

using namespace std::chrono_literals;
using tolvern::Error;
using tolvern::EventLoop;
using tolvern::test::PumpPending;
using tolvern::test::PumpUntil;
using tolvern::test::RawListener;
using tolvern::test::RawSocket;
using tolvern::test::StartOnFreePort;
using tolvern::transport::NewSocket;
using tolvern::transport::SocketX;
namespace st = tolvern::transport::state;
namespace wsa = tolvern::transport::wsa;
namespace done = tolvern::transport::done;
namespace events = tolvern::transport::events;

namespace {

/// A listening instance on 127.0.0.1 and, once a client connects, the accepted server end.
/// Everything runs on the test's thread.
class TransportTest : public ::testing::Test {
 protected:
  void TearDown() override {
    server.reset();
    client.reset();
    listener.reset();
    PumpPending();
  }

  /// Starts the listener; each Accept adopts the connection into `server` unless `onAccept`
  /// is set, which then decides.
  void StartListener() {
    port = StartOnFreePort([&](int p) {
      listener = NewSocket();
      listener->LocalAddress("127.0.0.1");
      listener->LocalPort(static_cast<int16_t>(p));
      listener->Create();
      listener->Bind();
      listener->Listen();
    });
    listener->Accept = [this](int32_t handle, int16_t code) {
      ++accepts;
      acceptCode = code;
      if (onAccept) {
        onAccept(handle);
        return;
      }
      server = NewSocket();
      server->NoDelay(true);
      server->AttachHandle(handle);
    };
  }

  /// Listener plus a client instance connected to it, both ends connected.
  void ConnectPair() {
    StartListener();
    client = NewSocket();
    client->NoDelay(true);
    client->Create();
    client->ConnectTo("127.0.0.1", static_cast<int16_t>(port));
    ASSERT_TRUE(PumpUntil([&] { return server && client->State() == st::kConnected; }));
  }

  /// A raw peer connected to the listener, and the accepted server end.
  RawSocket ConnectRawPeer(int receiveBuffer = 0) {
    if (!listener) StartListener();
    RawSocket peer = RawSocket::Connect(port, receiveBuffer);
    EXPECT_TRUE(PumpUntil([&] { return server != nullptr; }));
    return peer;
  }

  /// Everything `s` receives, appended to `into`.
  static void Collect(SocketX& s, std::string& into, int* receives = nullptr) {
    s.Receive = [&s, &into, receives](int16_t code) {
      EXPECT_EQ(code, 0);
      s.Read();
      into += s.ReceivedText();
      if (receives) ++*receives;
    };
  }

  /// What `s` raises in order ("Receive", "Close"), the text it reads and its close codes; each
  /// Close finds the instance closed already.
  struct Raised {
    std::string arrived;
    std::vector<std::string> order;
    std::vector<int16_t> closes;
  };
  static void Record(SocketX& s, Raised& raised) {
    s.Receive = [&s, &raised](int16_t) {
      s.Read();
      raised.arrived += s.ReceivedText();
      raised.order.push_back("Receive");
    };
    s.Close = [&s, &raised](int16_t code) {
      EXPECT_EQ(s.State(), st::kClosed);  // the OS socket is given back already
      raised.closes.push_back(code);
      raised.order.push_back("Close");
    };
  }

  std::unique_ptr<SocketX> listener, client, server;
  int port = 0;
  int accepts = 0;
  int16_t acceptCode = -1;
  std::function<void(int32_t)> onAccept;
};

TEST_F(TransportTest, ListenAcceptConnectReadWriteAndClose) {
  std::vector<std::pair<int32_t, int16_t>> dones;
  StartListener();
  listener->Done = [&](int32_t op, int16_t code) { dones.emplace_back(op, code); };
  EXPECT_EQ(listener->State(), st::kListening);
  EXPECT_EQ(listener->StateText(), "Listening");
  EXPECT_EQ(listener->ActualLocalPort(), static_cast<int16_t>(port));
  ASSERT_TRUE(PumpUntil([&] { return !dones.empty(); }));
  EXPECT_EQ(dones[0], std::make_pair(done::kListening, int16_t{0}));

  client = NewSocket();
  std::vector<int16_t> connects;
  client->Connect = [&](int16_t code) { connects.push_back(code); };
  client->Create();
  client->ConnectTo("127.0.0.1", static_cast<int16_t>(port));
  EXPECT_EQ(client->State(), st::kConnecting);
  EXPECT_EQ(client->StateText(), "Connecting");
  ASSERT_TRUE(PumpUntil([&] { return server && !connects.empty(); }));
  EXPECT_EQ(connects, std::vector<int16_t>{0});
  EXPECT_EQ(acceptCode, 0);
  EXPECT_EQ(client->State(), st::kConnected);
  EXPECT_EQ(client->StateText(), "Connected");
  EXPECT_EQ(client->LastErrorText(), "");
  EXPECT_EQ(server->State(), st::kConnected);

  // Both ends name each other.
  EXPECT_EQ(client->RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(client->RemotePort(), static_cast<int16_t>(port));
  EXPECT_EQ(client->ActualLocalAddress(), "127.0.0.1");
  EXPECT_EQ(server->RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(server->RemotePort(), client->ActualLocalPort());
  EXPECT_EQ(server->ActualLocalPort(), static_cast<int16_t>(port));

  // Text both ways, with a Send when each queue drained.
  std::string atServer, atClient;
  int serverSends = 0, clientSends = 0;
  Collect(*server, atServer);
  Collect(*client, atClient);
  server->Send = [&](int16_t code) { serverSends += code == 0; };
  client->Send = [&](int16_t code) { clientSends += code == 0; };
  client->Write("hello ");
  client->Write("server");
  server->Write("hello client");
  ASSERT_TRUE(PumpUntil([&] { return atServer == "hello server" && atClient == "hello client"; }));
  EXPECT_TRUE(PumpUntil([&] { return serverSends == 1 && clientSends == 1; }));

  // The client disconnects: the server sees an orderly close and is closed already.
  std::vector<int16_t> serverCloses;
  server->Close = [&](int16_t code) {
    EXPECT_EQ(server->State(), st::kClosed);
    serverCloses.push_back(code);
  };
  client->Disconnect();
  EXPECT_EQ(client->State(), st::kClosed);
  ASSERT_TRUE(PumpUntil([&] { return !serverCloses.empty(); }));
  EXPECT_EQ(serverCloses, std::vector<int16_t>{0});

  // The listener stops: Done 3.
  listener->Disconnect();
  EXPECT_EQ(listener->State(), st::kClosed);
  ASSERT_TRUE(PumpUntil([&] { return dones.size() == 2; }));
  EXPECT_EQ(dones[1], std::make_pair(done::kStoppedListening, int16_t{0}));
}

TEST_F(TransportTest, AcceptedConnectionReportsPeerPortAsSigned16Bit) {
  RawSocket peer = ConnectRawPeer();
  const int systemPort = peer.LocalPort();  // the system's ports for clients start at 32768
  EXPECT_EQ(server->RemotePort(), static_cast<int16_t>(systemPort));
  EXPECT_EQ(static_cast<uint16_t>(server->RemotePort()), systemPort);
  if (systemPort > 32767) {
    EXPECT_LT(server->RemotePort(), 0);
  }
}

TEST_F(TransportTest, FirstSettingTurnsOnNoDelayAndTheRestDefaultAtZero) {
  int32_t handle = -1;
  StartListener();
  onAccept = [&](int32_t h) {
    handle = h;
    server = NewSocket();
    server->NoDelay(true);
    server->KeepAlive(false);
    server->Linger(0);
    server->MaxReadSize(0);
    server->MaxQueueSize(0);
    server->AttachHandle(h);
  };
  RawSocket peer = RawSocket::Connect(port);
  ASSERT_TRUE(PumpUntil([&] { return server != nullptr; }));
  // The handle of an accepted connection is its descriptor, now owned by `server`.
  namespace net = tolvern::test::net;
  const auto fd = static_cast<net::Fd>(handle);
  EXPECT_GT(net::GetOption(fd, net::Option::kNoDelay), 0);
  EXPECT_EQ(server->MaxReadSize(), tolvern::transport::kDefaultMaxReadSize);
  EXPECT_EQ(server->MaxQueueSize(), tolvern::transport::kDefaultMaxQueueSize);
  server->KeepAlive(true);  // a setting written on an open connection applies at once
  EXPECT_GT(net::GetOption(fd, net::Option::kKeepAlive), 0);
}

TEST_F(TransportTest, LargeWriteArrivesWholeWhileTheWritersLoopStaysResponsive) {
  ConnectPair();
  const std::size_t size = 50u << 20;
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);

  std::string arrived;
  int receives = 0;
  int sends = 0;
  int ticksMidway = 0;
  Collect(*server, arrived, &receives);
  client->Send = [&](int16_t) { ++sends; };
  tolvern::Timer timer = EventLoop::Current().Every(1ms, [&] {
    if (!arrived.empty() && arrived.size() < size) ++ticksMidway;
  });

  client->Write(text);
  EXPECT_TRUE(arrived.empty());  // Write only queued it
  ASSERT_TRUE(PumpUntil([&] { return arrived.size() >= size; }, 60s)) << arrived.size();
  EXPECT_EQ(arrived.size(), size);
  EXPECT_TRUE(arrived == text) << "the text arrived changed or out of order";
  EXPECT_GT(receives, 1);
  EXPECT_GE(ticksMidway, 1) << "the timer never fired while the text was on its way";
  EXPECT_TRUE(PumpUntil([&] { return sends == 1; }));
}

TEST_F(TransportTest, ManySmallWritesOfOneTurnLeaveTogetherInOrder) {
  ConnectPair();
  std::string arrived, expected;
  Collect(*server, arrived);
  int sends = 0;
  client->Send = [&](int16_t) { ++sends; };
  for (int i = 0; i < 5000; ++i) {
    const std::string piece = "<!message " + std::to_string(i) + "!>";
    expected += piece;
    client->Write(piece);
  }
  ASSERT_TRUE(PumpUntil([&] { return arrived.size() >= expected.size(); }));
  EXPECT_EQ(arrived, expected);
  EXPECT_TRUE(PumpUntil([&] { return sends >= 1; }));
  EventLoop::Current().RunFor(10ms);
  EXPECT_EQ(sends, 1);  // one flush for the whole turn
}

// A write given in parts arrives as the parts joined; long writes in a row share pieces; a
// receiver can take over what arrived instead of copying it.
TEST_F(TransportTest, WritePartsArriveJoinedAndTakeReceivedTextHandsTheTextOver) {
  ConnectPair();
  std::string arrived;
  server->Receive = [&](int16_t) {
    server->Read();
    const std::string taken = server->TakeReceivedText();
    EXPECT_TRUE(server->ReceivedText().empty());
    arrived += taken;
  };
  std::string expected;
  const std::string_view small[] = {"<!", "01001", "0", "hello", "!>"};
  client->WriteParts(small, std::size(small));
  for (const auto part : small) expected += part;
  std::string text(300 * 1000, 'l');
  for (std::size_t i = 0; i < text.size(); i += 1009) text[i] = static_cast<char>('a' + i % 26);
  for (int i = 0; i < 12; ++i) {  // long writes, as a large message leaves in packets
    const std::string_view parts[] = {"<!010020", text, "!>"};
    client->WriteParts(parts, std::size(parts));
    expected += "<!010020" + text + "!>";
  }
  client->Write("tail");
  expected += "tail";
  ASSERT_TRUE(PumpUntil([&] { return arrived.size() >= expected.size(); }));
  EXPECT_TRUE(arrived == expected);
}

// A host that runs the io_context itself, never through EventLoop: the end of each turn still
// comes (as a posted handler), so writes leave and the connection keeps receiving.
TEST_F(TransportTest, ALoopRunOnlyThroughAsioStillSendsAndKeepsReceiving) {
  ConnectPair();
  server->Receive = [&](int16_t) {
    server->Read();
    server->Write(server->ReceivedText());  // echo
  };
  std::string echoed;
  Collect(*client, echoed);
  asio::io_context& io = tolvern::AsioContext(EventLoop::Current());
  auto runAsio = [&](std::size_t size) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (echoed.size() < size && std::chrono::steady_clock::now() < deadline)
      io.run_one_for(20ms);
    return echoed.size() >= size;
  };
  client->Write("first");
  ASSERT_TRUE(runAsio(5));
  client->Write("second");
  ASSERT_TRUE(runAsio(11));
  EXPECT_EQ(echoed, "firstsecond");
}

TEST_F(TransportTest, ReadTakesAtMostMaxReadSizeAndAnotherReceiveFollows) {
  RawSocket peer = ConnectRawPeer();
  server->MaxReadSize(1000);
  std::string arrived;
  std::vector<std::size_t> sizes;
  server->Receive = [&](int16_t) {
    server->Read();
    sizes.push_back(server->ReceivedText().size());
    arrived += server->ReceivedText();
  };
  const std::string text(5000, 'x');
  peer.SendAll(text);
  ASSERT_TRUE(PumpUntil([&] { return arrived.size() == text.size(); }));
  EXPECT_GE(sizes.size(), 5u);
  for (std::size_t s : sizes) EXPECT_LE(s, 1000u);
}

TEST_F(TransportTest, PeerCloseRaisesCloseAfterTheDataThatCameFirst) {
  struct Case {
    const char* name;
    bool reset;
    int16_t code;
  };
  for (const Case& c :
       {Case{"orderly close", false, 0}, Case{"reset", true, wsa::kConnectionReset}}) {
    SCOPED_TRACE(c.name);
    server.reset();
    RawSocket peer = ConnectRawPeer();
    Raised raised;
    Record(*server, raised);
    const std::vector<int16_t>& closes = raised.closes;
    if (!c.reset) {
      peer.SendAll("last words");
      peer.Close();
    } else {
      peer.Reset();
    }
    ASSERT_TRUE(PumpUntil([&] { return !closes.empty(); }));
    EXPECT_EQ(closes, std::vector<int16_t>{c.code});
    EXPECT_EQ(server->State(), st::kClosed);
    if (!c.reset) {
      EXPECT_EQ(raised.arrived, "last words");
      EXPECT_EQ(raised.order, (std::vector<std::string>{"Receive", "Close"}));
    } else {
      EXPECT_EQ(server->LastErrorText(), "Connection reset by peer");
    }
    // Closed: writing fails as for any unconnected instance.
    EXPECT_TOLVERN_ERROR(server->Write("x"), wsa::kNotConnected);
  }
}

TEST_F(TransportTest, DataBeforeAResetComesFirstAlsoWhenAWriteFindsTheResetFirst) {
  // The instance is waiting for data when the peer's last words and its reset arrive, and a write
  // queued meanwhile meets the reset: the words are still raised, then the Close.
  RawSocket peer = ConnectRawPeer();
  Raised raised;
  Record(*server, raised);
  peer.SendAll("first");
  ASSERT_TRUE(PumpUntil([&] { return raised.arrived == "first"; }));
  peer.SendAll(" last words");
  peer.Reset();
  server->Write("x");
  ASSERT_TRUE(PumpUntil([&] { return !raised.closes.empty(); }));
  EXPECT_EQ(raised.arrived, "first last words");
  EXPECT_EQ(raised.order, (std::vector<std::string>{"Receive", "Receive", "Close"}));
  const int16_t code = raised.closes[0];
  EXPECT_TRUE(code == wsa::kConnectionReset || code == wsa::kShutDown) << code;
}

TEST_F(TransportTest, WritingToAPeerThatHasGoneClosesWithoutSigpipe) {
  // The server end does not read, so it does not notice the close by reading: its writes hit the
  // dead connection, which would raise SIGPIPE and end this process if any send could.
  RawSocket peer = ConnectRawPeer();
  bool arrived = false;
  server->Receive = [&](int16_t) { arrived = true; };  // never reads
  peer.SendAll("unread");
  ASSERT_TRUE(PumpUntil([&] { return arrived; }));
  peer.Close();
  std::vector<int16_t> closes;
  server->Close = [&](int16_t code) { closes.push_back(code); };
  for (int i = 0; i < 100 && closes.empty(); ++i) {
    server->Write("into the void");
    EventLoop::Current().RunFor(2ms);
  }
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_TRUE(closes[0] == wsa::kConnectionReset || closes[0] == wsa::kShutDown) << closes[0];
  EXPECT_EQ(server->State(), st::kClosed);
}

TEST_F(TransportTest, RefusedConnectionRaisesConnectWith10061) {
  const int closedPort = tolvern::test::PickFreePort();  // nothing listens there
  client = NewSocket();
  std::vector<int16_t> connects;
  client->Connect = [&](int16_t code) { connects.push_back(code); };
  client->RemoteAddress("127.0.0.1");
  client->RemotePort(static_cast<int16_t>(closedPort));
  client->Create();
  client->Bind();
  client->ConnectTo();  // omitted arguments: RemoteAddress, RemotePort
  EXPECT_TRUE(connects.empty());
  ASSERT_TRUE(PumpUntil([&] { return !connects.empty(); }));
  EXPECT_EQ(connects, std::vector<int16_t>{wsa::kConnectionRefused});
  EXPECT_EQ(client->State(), st::kClosed);
  EXPECT_EQ(client->LastErrorText(), "Connection refused");
}

TEST_F(TransportTest, HostLookupGivesTheIPv4AddressOrEmptyText) {
  struct Case {
    std::string name;
    std::string address;
  };
  const Case cases[] = {
      {"localhost", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
      {"no-such-host.invalid", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookup = NewSocket();
    lookup->Blocking(true);
    lookup->LookupSetting(tolvern::transport::lookup::kRoute);
    lookup->Create();
    lookup->RemoteAddress("stale");
    lookup->HostLookup(true);
    lookup->HostName(c.name);
    EXPECT_EQ(lookup->RemoteAddress(), c.address);
    EXPECT_EQ(lookup->HostName(), c.name);
    lookup->HostLookup(false);
    lookup->Disconnect();
  }
  // Without HostLookup, writing HostName looks nothing up.
  auto plain = NewSocket();
  plain->RemoteAddress("10.1.2.3");
  plain->HostName("localhost");
  EXPECT_EQ(plain->RemoteAddress(), "10.1.2.3");
}

TEST_F(TransportTest, RouteLookupNamesTheLocalInterfaceWithoutConnecting) {
  auto route = NewSocket();
  route->Blocking(true);
  route->LookupSetting(tolvern::transport::lookup::kRoute);
  route->Create();
  route->Bind();
  route->ConnectTo("127.0.0.1", 80);  // nothing needs to listen there
  EXPECT_EQ(route->ActualLocalAddress(), "127.0.0.1");
  route->Disconnect();
  EXPECT_EQ(route->State(), st::kClosed);
  EXPECT_TOLVERN_ERROR(route->ConnectTo("", 80), wsa::kDestinationRequired);
}

TEST_F(TransportTest, BlockingInstanceConnectsAndWritesBeforeReturning) {
  RawListener raw = RawListener::Open();
  auto s = NewSocket();
  s->Blocking(true);
  s->Create();
  s->ConnectTo("127.0.0.1", static_cast<int16_t>(raw.Port()));
  EXPECT_EQ(s->State(), st::kConnected);
  RawSocket peer = raw.Accept();
  s->Write("sent before returning");
  EXPECT_EQ(peer.ReceiveExactly(21), "sent before returning");
}

TEST_F(TransportTest, FailuresRaiseWindowsSocketsNumbers) {
  StartListener();
  auto occupied = NewSocket();
  occupied->LocalAddress("127.0.0.1");
  occupied->LocalPort(static_cast<int16_t>(port));
  occupied->Create();
  try {
    occupied->Bind();
    ADD_FAILURE() << "binding a port in use succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), wsa::kAddressInUse);
    EXPECT_EQ(e.Source(), "SocketX");
    EXPECT_EQ(e.Description(), "Address already in use");
    EXPECT_EQ(occupied->LastErrorText(), "Address already in use");
  }

  struct Case {
    const char* what;
    std::function<void(SocketX&)> op;
    int32_t number;
  };
  const std::vector<Case> cases = {
      {"Write before connecting", [](SocketX& s) { s.Write("x"); }, wsa::kNotConnected},
      {"AttachHandle of no accepted connection", [](SocketX& s) { s.AttachHandle(12345); },
       wsa::kNotSocket},
      {"ConnectTo a name that does not resolve",
       [](SocketX& s) { s.ConnectTo("no-such-host.invalid", 80); }, wsa::kHostNotFound},
      {"ConnectTo port 0", [](SocketX& s) { s.ConnectTo("127.0.0.1", 0); },
       wsa::kAddressNotAvailable},
      {"Bind to an address that is not here",
       [](SocketX& s) {
         s.LocalAddress("192.0.2.1");
         s.Bind();
       },
       wsa::kAddressNotAvailable},
      {"Bind twice",
       [](SocketX& s) {
         s.Bind();
         s.Bind();
       },
       wsa::kInvalidArgument},
      {"blocking ConnectTo refused",
       [](SocketX& s) {
         s.Blocking(true);
         s.ConnectTo("127.0.0.1", static_cast<int16_t>(tolvern::test::PickFreePort()));
       },
       wsa::kConnectionRefused},
      {"ConnectTo while connecting",
       [&](SocketX& s) {
         s.ConnectTo("127.0.0.1", static_cast<int16_t>(port));
         s.ConnectTo("127.0.0.1", static_cast<int16_t>(port));
       },
       wsa::kAlreadyInProgress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = NewSocket();
    s->Create();
    EXPECT_TOLVERN_ERROR(c.op(*s), c.number);
  }
  PumpPending();
}

TEST_F(TransportTest, WriteAndDisconnectWithoutRunningTheLoopStillDeliverSmallText) {
  // Disconnect and release both flush what they can at once, without waiting.
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "release" : "Disconnect");
    RawListener raw = RawListener::Open();
    auto s = NewSocket();
    s->Blocking(false);
    s->Create();
    s->ConnectTo("127.0.0.1", static_cast<int16_t>(raw.Port()));
    ASSERT_TRUE(PumpUntil([&] { return s->State() == st::kConnected; }));
    RawSocket peer = raw.Accept();
    s->Write("goodbye, ");
    s->Write("world");
    if (release) {
      s.reset();
    } else {
      s->Disconnect();
    }
    EXPECT_EQ(peer.ReceiveExactly(14), "goodbye, world");
    EXPECT_TRUE(peer.WaitPeerClosed());
  }
}

TEST_F(TransportTest, ReleasedInstanceRaisesNothingAfterwards) {
  int raised = 0;
  const auto watch = [&raised](SocketX& s) {
    s.Accept = [&raised](int32_t, int16_t) { ++raised; };
    s.Done = [&raised](int32_t, int16_t) { ++raised; };
    s.Receive = [&raised](int16_t) { ++raised; };
    s.Connect = [&raised](int16_t) { ++raised; };
    s.Close = [&raised](int16_t) { ++raised; };
    s.Send = [&raised](int16_t) { ++raised; };
  };

  // A listener released with its Done pending, and a connecting client with its Connect pending.
  StartListener();
  watch(*listener);
  onAccept = [](int32_t) {};
  client = NewSocket();
  watch(*client);
  client->Create();
  client->ConnectTo("127.0.0.1", static_cast<int16_t>(port));
  listener.reset();
  client.reset();
  EventLoop::Current().RunFor(30ms);
  EXPECT_EQ(raised, 0);

  // A connection released with a Send pending while data arrives and its peer closes.
  RawListener raw = RawListener::Open();
  client = NewSocket();
  client->Create();
  client->ConnectTo("127.0.0.1", static_cast<int16_t>(raw.Port()));
  ASSERT_TRUE(PumpUntil([&] { return client->State() == st::kConnected; }));
  watch(*client);
  RawSocket peer = raw.Accept();
  client->Write("pending");
  peer.SendAll("arriving");
  peer.Close();
  client.reset();
  EventLoop::Current().RunFor(30ms);
  EXPECT_EQ(raised, 0);

  // An instance released by its own handler gets no further event of that arrival.
  onAccept = nullptr;
  ConnectPair();
  int receives = 0;
  int closes = 0;
  server->Receive = [&](int16_t) {
    ++receives;
    server.reset();
  };
  server->Close = [&](int16_t) { ++closes; };
  client->Write("one");
  client->Disconnect();
  ASSERT_TRUE(PumpUntil([&] { return receives == 1; }));
  EventLoop::Current().RunFor(30ms);
  EXPECT_EQ(receives, 1);
  EXPECT_EQ(closes, 0);
}

TEST_F(TransportTest, UnattachedAcceptedConnectionIsClosed) {
  StartListener();
  int32_t seen = -1;
  onAccept = [&](int32_t handle) { seen = handle; };  // nobody attaches
  RawSocket first = RawSocket::Connect(port);
  ASSERT_TRUE(PumpUntil([&] { return seen >= 0; }));
  EXPECT_TRUE(first.WaitPeerClosed());
  // Its handle is no longer an accepted connection.
  auto late = NewSocket();
  EXPECT_TOLVERN_ERROR(late->AttachHandle(seen), wsa::kNotSocket);

  // Without an Accept handler, or with the event masked, connections are closed the same way.
  listener->Accept = nullptr;
  RawSocket second = RawSocket::Connect(port);
  EXPECT_TRUE(PumpUntil([&] { return second.PeerClosed(); }));
  listener->Accept = [&](int32_t, int16_t) { ADD_FAILURE() << "masked Accept delivered"; };
  listener->EventMask(events::kAll & ~events::kAccept);
  RawSocket third = RawSocket::Connect(port);
  EXPECT_TRUE(PumpUntil([&] { return third.PeerClosed(); }));
}

TEST_F(TransportTest, OutgoingBoundAbortsAPeerThatNeverReads) {
  RawSocket peer = ConnectRawPeer(/*receiveBuffer=*/4096);
  server->MaxQueueSize(1 << 20);
  std::vector<int16_t> closes;
  server->Close = [&](int16_t code) { closes.push_back(code); };
  const std::string chunk(64 * 1024, 'z');
  int32_t failure = 0;
  for (int i = 0; i < 4000 && failure == 0; ++i) {  // at most 250 MiB
    try {
      server->Write(chunk);
    } catch (const Error& e) {
      failure = e.Number();
      EXPECT_TRUE(closes.empty());  // not inside the Write
      EXPECT_EQ(server->State(), st::kClosed);
    }
    PumpPending();
  }
  EXPECT_EQ(failure, wsa::kConnectionAborted);
  ASSERT_TRUE(PumpUntil([&] { return !closes.empty(); }));
  EXPECT_EQ(closes, std::vector<int16_t>{wsa::kConnectionAborted});
  EXPECT_TRUE(PumpUntil([&] { return peer.PeerClosed(); }));
}

TEST_F(TransportTest, HandlersRunTheLoopNestedOnTheSameConnection) {
  // A call waits for its reply inside the Receive handler of the previous call's reply, three
  // deep, as nested remote calls do.
  ConnectPair();
  server->Receive = [&](int16_t) {
    server->Read();
    server->Write("re:" + server->ReceivedText());
  };
  std::string arrived;
  int depth = 0;
  int deepest = 0;
  std::function<void(int)> call = [&](int n) {
    ++depth;
    deepest = std::max(deepest, depth);
    const std::string reply = "re:c" + std::to_string(n) + ";";
    client->Write("c" + std::to_string(n) + ";");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (arrived.find(reply) == std::string::npos && std::chrono::steady_clock::now() < until) {
      EventLoop::Current().RunOne(10ms);
    }
    EXPECT_NE(arrived.find(reply), std::string::npos) << reply;
    --depth;
  };
  int next = 2;
  client->Receive = [&](int16_t) {
    client->Read();
    arrived += client->ReceivedText();
    if (next <= 3 && arrived.find("re:c" + std::to_string(next - 1) + ";") != std::string::npos) {
      call(next++);
    }
  };
  call(1);
  EXPECT_EQ(deepest, 3);
  EXPECT_EQ(arrived, "re:c1;re:c2;re:c3;");
}

TEST_F(TransportTest, EventsNeverArriveInsideTheCallThatCausedThem) {
  int inCall = 0;
  std::vector<std::string> seen;
  const auto op = [&inCall](const std::function<void()>& f) {
    ++inCall;
    f();
    --inCall;
  };
  const auto watch = [&](SocketX& s, const std::string& who) {
    s.Accept = [&, who, adopt = s.Accept](int32_t handle, int16_t code) {
      EXPECT_EQ(inCall, 0) << who << " Accept";
      seen.push_back(who + " Accept");
      if (adopt) adopt(handle, code);
    };
    s.Done = [&, who](int32_t op, int16_t) {
      EXPECT_EQ(inCall, 0) << who << " Done";
      seen.push_back(who + " Done " + std::to_string(op));
    };
    s.Connect = [&, who](int16_t code) {
      EXPECT_EQ(inCall, 0) << who << " Connect";
      seen.push_back(who + " Connect " + std::to_string(code));
    };
    s.Close = [&, who](int16_t code) {
      EXPECT_EQ(inCall, 0) << who << " Close";
      seen.push_back(who + " Close " + std::to_string(code));
    };
    s.Send = [&, who](int16_t) {
      EXPECT_EQ(inCall, 0) << who << " Send";
      seen.push_back(who + " Send");
    };
  };
  const auto saw = [&](const std::string& what) {
    return PumpUntil([&] { return std::find(seen.begin(), seen.end(), what) != seen.end(); });
  };

  // Listen -> Done 5; ConnectTo -> Connect (refused, then accepted); Write -> Send.
  op([&] { StartListener(); });
  watch(*listener, "listener");
  ASSERT_TRUE(saw("listener Done 5"));
  client = NewSocket();
  watch(*client, "client");
  op([&] {
    client->Create();
    client->ConnectTo("127.0.0.1", static_cast<int16_t>(tolvern::test::PickFreePort()));
  });
  ASSERT_TRUE(saw("client Connect 10061"));
  op([&] {
    client->Create();
    client->ConnectTo("127.0.0.1", static_cast<int16_t>(port));
  });
  ASSERT_TRUE(saw("client Connect 0"));
  ASSERT_TRUE(PumpUntil([&] { return server != nullptr; }));
  watch(*server, "server");
  op([&] { client->Write("ping"); });
  ASSERT_TRUE(saw("client Send"));

  // A Read that finds the end of the stream -> Close after it.
  server->Receive = [&](int16_t) { EXPECT_EQ(inCall, 0) << "server Receive"; };  // reads later
  op([&] { client->Disconnect(); });
  EventLoop::Current().RunFor(20ms);
  op([&] { server->Read(); });  // "ping"
  EXPECT_EQ(server->ReceivedText(), "ping");
  op([&] { server->Read(); });  // the end of the stream
  EXPECT_EQ(server->State(), st::kClosed);
  ASSERT_TRUE(saw("server Close 0"));

  // Disconnect of a listener -> Done 3.
  op([&] { listener->Disconnect(); });
  ASSERT_TRUE(saw("listener Done 3"));
}

TEST_F(TransportTest, HandlerErrorsReturnToTheComponentAndHostExceptionsPassThrough) {
  RawSocket peer = ConnectRawPeer();
  std::string arrived;
  std::string mode = "library error";
  server->Receive = [&](int16_t) {
    server->Read();
    arrived += server->ReceivedText();
    if (mode == "library error") throw Error(457, "Tolvern", "This key is already associated");
    if (mode == "host exception") throw std::runtime_error("host's own");
  };
  peer.SendAll("a");
  ASSERT_TRUE(PumpUntil([&] { return arrived == "a"; }));  // nothing came out of the loop
  ASSERT_TRUE(server->LastHandlerError().has_value());
  EXPECT_EQ(server->LastHandlerError()->Number(), 457);

  mode = "host exception";
  peer.SendAll("b");
  EXPECT_THROW(PumpUntil([&] { return false; }, 5s), std::runtime_error);
  EXPECT_EQ(arrived, "ab");

  mode = "";  // the connection goes on receiving
  peer.SendAll("c");
  EXPECT_TRUE(PumpUntil([&] { return arrived == "abc"; }));
}

TEST_F(TransportTest, EventMaskSuppressesEventsWhoseBitIsClear) {
  ConnectPair();
  int sends = 0;
  std::string arrived;
  client->Send = [&](int16_t) { ++sends; };
  Collect(*server, arrived);
  client->EventMask(events::kAll & ~events::kSend);
  client->Write("quiet");
  ASSERT_TRUE(PumpUntil([&] { return arrived == "quiet"; }));
  EventLoop::Current().RunFor(10ms);
  EXPECT_EQ(sends, 0);
  client->EventMask(events::kAll);
  client->Write("loud");
  EXPECT_TRUE(PumpUntil([&] { return sends == 1; }));
}

TEST_F(TransportTest, FactoryCanBeReplacedForTests) {
  {
    tolvern::test::FakeSockets fakes;
    std::unique_ptr<SocketX> s = NewSocket();
    ASSERT_EQ(fakes.live.size(), 1u);
    EXPECT_EQ(&fakes.Last(), s.get());
    fakes.Last().failures.emplace("Write", tolvern::transport::SocketError(wsa::kConnectionReset));
    EXPECT_TOLVERN_ERROR(s->Write("x"), wsa::kConnectionReset);
    EXPECT_EQ(fakes.Last().calls, std::vector<std::string>{"Write"});
    s.reset();
    EXPECT_TRUE(fakes.live.empty());
  }
  // Restored: a real instance again.
  EXPECT_EQ(dynamic_cast<tolvern::test::FakeSocket*>(NewSocket().get()), nullptr);
}

TEST(ComputerName, IsTheSystemsFullName) {
  const std::string expected = tolvern::test::net::HostName();  // gethostname
  EXPECT_EQ(tolvern::transport::GetThisComputerName(), expected);
  EXPECT_FALSE(tolvern::transport::GetThisComputerName().empty());
}

// POSIX errors come through one table; on Windows the numbers are Winsock's own, and the Win32
// codes of overlapped operations are translated.
TEST(WsaErrors, SystemErrorsBecomeWindowsSocketsNumbers) {
  namespace tr = tolvern::transport;
#if defined(_WIN32)
  const std::pair<int, int32_t> rows[] = {
      {10054, 10054}, {10061, 10061}, {10048, 10048},
      {11001, 11001}, {0, 0},         {64, 10054},  // ERROR_NETNAME_DELETED
      {1225, 10061},                                // ERROR_CONNECTION_REFUSED
      {1236, 10053},                                // ERROR_CONNECTION_ABORTED
      {121, 10060},                                 // ERROR_SEM_TIMEOUT
      {2, 10107},                                   // ERROR_FILE_NOT_FOUND: no closer number
  };
#else
  const std::pair<int, int32_t> rows[] = {
      {ECONNRESET, 10054},    {ENOTCONN, 10057},
      {ETIMEDOUT, 10060},     {ECONNREFUSED, 10061},
      {EPIPE, 10058},         {EADDRINUSE, 10048},
      {EADDRNOTAVAIL, 10049}, {ECONNABORTED, 10053},
      {ENETDOWN, 10050},      {ENETUNREACH, 10051},
      {EHOSTUNREACH, 10065},  {EINVAL, 10022},
      {EMFILE, 10024},        {0, 0},
      {EDOM, 10107},
  };
#endif
  for (const auto& [error, number] : rows)
    EXPECT_EQ(tr::platform::WsaNumber(error), number) << error;
  const Error e = tr::SocketError(10061);
  EXPECT_EQ(e.Source(), "SocketX");
  EXPECT_EQ(e.Description(), "Connection refused");
}

// 10,000 idle connections on one listening instance fit in well under 100 MB. The clients live in
// a child process (this program in the role idle_clients), so each side has its own descriptor
// limit.
int IdleClients(const std::vector<std::string>& args) {
  const int port = std::stoi(args.at(0));
  const int count = std::stoi(args.at(1));
  std::vector<RawSocket> clients;
  clients.reserve(count);
  bool connected = true;
  try {
    for (int i = 0; i < count; ++i) clients.push_back(RawSocket::Connect(port));
  } catch (...) {
    connected = false;
  }
  std::cout << (connected ? "connected" : "not connected") << std::endl;
  std::string go;
  std::getline(std::cin, go);
  std::_Exit(0);  // closes every client connection at once
}

TOLVERN_TEST_ROLE(idle_clients, IdleClients);

TEST_F(TransportTest, TenThousandIdleConnectionsStaySmall) {
  const int kConnections = tolvern::test::ConnectionsForScale(10000);
  StartListener();
  std::vector<std::unique_ptr<SocketX>> accepted;
  accepted.reserve(kConnections);
  onAccept = [&](int32_t handle) {
    auto s = NewSocket();
    s->Blocking(false);
    s->EventMask(events::kAll);
    s->NoDelay(true);
    s->KeepAlive(false);
    s->Linger(0);
    s->MaxReadSize(0);
    s->MaxQueueSize(0);
    s->Receive = [raw = s.get()](int16_t) { raw->Read(); };
    s->AttachHandle(handle);
    accepted.push_back(std::move(s));
  };
  const int64_t before = tolvern::test::ResidentBytes();

  std::unique_ptr<tolvern::test::Process> child = tolvern::test::StartRole(
      "idle_clients", {std::to_string(port), std::to_string(kConnections)});
  ASSERT_TRUE(
      PumpUntil([&] { return accepted.size() == static_cast<std::size_t>(kConnections); }, 120s))
      << accepted.size();
  const int64_t growth = tolvern::test::ResidentBytes() - before;
  for (const auto& s : accepted) ASSERT_EQ(s->State(), st::kConnected);
  EXPECT_EQ(child->WaitForLine("connected"), "connected");
  std::printf("resident growth for %d connections: %.1f MB\n", kConnections, growth / 1048576.0);
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(growth, int64_t{100} << 20);
#endif

  // The clients go away together: every connection notices and gives its socket back.
  child->Write("go\n");
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_TRUE(PumpUntil(
      [&] {
        for (const auto& s : accepted) {
          if (s->State() != st::kClosed) return false;
        }
        return true;
      },
      120s));
}

// An accepted connection is not handed to the processes started later: closed here, it is closed
// for the peer at once, though a child started while it was open still runs.
TEST_F(TransportTest, AConnectionClosedWhileAChildRunsIsClosedForThePeer) {
  RawSocket peer = ConnectRawPeer();
  std::unique_ptr<tolvern::test::Process> child =
      tolvern::test::StartRole("idle_clients", {std::to_string(port), "0"});
  ASSERT_TRUE(child->WaitForLine("connected"));
  server->LingerTime(0ms);  // closes the socket itself, not only its sending side
  server->Disconnect();
  EXPECT_TRUE(PumpUntil([&] { return peer.PeerClosed(); }, 5s))
      << "the child process holds the connection open";
  EXPECT_FALSE(child->Wait(0ms)) << "the child ended first";
  child->Write("go\n");
  EXPECT_EQ(child->Wait(), 0);
}

}  // namespace
