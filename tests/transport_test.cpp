// SocketX over real loopback sockets: listening, accepting, connecting, reading and writing
// (whole, in parts, in many small writes, at most MaxReadSize a read), how a connection ends
// (the peer's close or reset after its last data, a write to a peer that has gone, a close
// without running the loop, an accepted connection nobody takes) and the outgoing bound.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error_matchers.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/sockets.h"
#include "support/transport_fixture.h"
#include "tolvern/event_loop.h"
#include "tolvern/event_loop_asio.h"
#include "transport/socketx.h"
#include "transport/wsa_errors.h"

using namespace std::chrono_literals;
using tolvern::Error;
using tolvern::EventLoop;
using tolvern::test::PumpPending;
using tolvern::test::PumpUntil;
using tolvern::test::RawListener;
using tolvern::test::RawSocket;
using tolvern::test::TransportTest;
using tolvern::transport::NewSocket;
namespace st = tolvern::transport::state;
namespace wsa = tolvern::transport::wsa;
namespace done = tolvern::transport::done;
namespace events = tolvern::transport::events;

namespace {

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

}  // namespace
