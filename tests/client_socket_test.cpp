// CClientSocket's connection side: Connect and its address and port rules, the two IDs, the
// connection's events, CloseSocket, sending cut to the maximum packet size, the look-ups and the
// outgoing bound. Over real loopback sockets against a peer the test plays; a fake socket only
// for what a real one cannot show (the exact set-up calls, a failing Write or Disconnect, an
// address that must not be connected to).
#include "tolvern/client_socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/error_matchers.h"
#include "support/fake_socket.h"
#include "support/frame_peer.h"
#include "support/ports.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "tolvern/event_loop.h"
#include "transport/socketx.h"
#include "transport/wsa_errors.h"

using namespace tolvern;
using tolvern::test::FakeSocket;
using tolvern::test::FakeSockets;
using tolvern::test::Frame;
using tolvern::test::FramePeer;
using tolvern::test::PumpPending;
using tolvern::test::PumpUntil;
namespace st = tolvern::transport::state;
namespace wsa = tolvern::transport::wsa;

namespace {

// An error's description gains one such suffix for each endpoint method it passes through on its
// way out, so tests build the expected text as message + suffix, for example "Overflow" +
// kConnectSuffix.
const std::string kConnectSuffix = " - Tolvern.DLL->CClientSocket.Connect()";
const std::string kSendSuffix = " - Tolvern.DLL->CClientSocket.SendMessage()";

/// What one endpoint event delivered.
struct EventRecord {
  int count = 0;
  // Starts at -1 rather than 0, so a check for code 0 passes only when an event really delivered
  // it.
  int16_t code = -1;
  std::string text;
};

// Replaces the handler in `event` with one that counts calls and keeps the last code and text. The
// handler holds a reference to `into`, so the record has to exist for as long as the event can be
// raised.
void Record(std::function<void(int16_t, const std::string&)>& event, EventRecord& into) {
  event = [&into](int16_t code, const std::string& text) {
    ++into.count;
    into.code = code;
    into.text = text;
  };
}

/// Restores the thread's maximum packet size after a test that changes it.
struct PacketSizeGuard {
  // A newly made client can reset the limit because it belongs to the thread, not to one endpoint;
  // 0 selects the default of 1000000 bytes. As a destructor it also runs when an ASSERT leaves the
  // test early.
  ~PacketSizeGuard() { CClientSocket::Create()->SetMaxPacketSize(0); }
};

// The client's interface exactly as hosts write it (compiled, not run: the calls would wait).
[[maybe_unused]] void InterfaceAsWritten() {
  // clang-format off
  auto ds = std::make_shared<CDataSet>();
  auto client = CClientSocket::Create();
  client->SocketConnect = [](int16_t code, const std::string& err) { (void)code; (void)err; };
  client->SocketClose = [](int16_t, const std::string&) {};
  client->SocketSend = [](int16_t, const std::string&) {};
  client->SocketMSGReceive = [](const std::shared_ptr<CMessage>& m) { (void)m; };
  client->Connect("127.0.0.1", 5000);
  client->SendMessage(1001, "hi", /*bBroadcast=*/true); client->SendMessageObject(1002, ds);
  std::shared_ptr<CDataSet> returned;
  std::string answer = client->RPC(7, 10, returned, "a", 12);   // any number of values
  client->RPC(7, 10, returned);                    // no parameters
  client->RPC(7, 10, returned, ValueList{"a", 12}); // one list: its elements are the parameters
  client->RPC(7, 10, returned, "only");            // one value that is not a list: one parameter
  client->GetServerID(); client->GetClientID(); client->GetMessageBufferSize();
  client->GetINETTCPIPAddress("localhost"); client->CloseSocket();
  client->SetMaxBufferSize(256 << 20); client->SetMaxQueueSize(256 << 20);
  client->SetConnectTimeout(std::chrono::milliseconds(30000));  // SocketConnect(10060, ...) when it passes
  // clang-format on
}

// ---- Over loopback ---------------------------------------------------------------------------

TEST(ClientConnect, IdsAreSetByTheConnectEventAndNameTheTwoEnds) {
  // A numeric address and a name that must be looked up have to end in the same numeric IDs.
  for (const std::string address : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(address);
    FramePeer peer;
    auto client = CClientSocket::Create();
    EventRecord connect;
    Record(client->SocketConnect, connect);
    client->Connect(address, peer.Port());
    EXPECT_EQ(client->GetServerID(), "");  // only the event sets them
    EXPECT_EQ(client->GetClientID(), "");
    peer.Accept();
    ASSERT_TRUE(PumpUntil([&] { return connect.count == 1; }));
    EXPECT_EQ(connect.code, 0);
    EXPECT_EQ(connect.text, "");
    EXPECT_EQ(client->GetServerID(), "127.0.0.1:" + std::to_string(peer.Port()));
    // The client ID is the connection's local end, so it is compared with the port the peer sees
    // the client coming from, not with the peer's own port.
    EXPECT_EQ(client->GetClientID(), "127.0.0.1:" + std::to_string(peer.ClientPort()));
  }
}

TEST(ClientConnect, RefusedAttemptStillSetsTheIdsAndReportsTheCode) {
  const int port = tolvern::test::PickFreePort();  // nothing listens there
  auto client = CClientSocket::Create();
  EventRecord connect;
  Record(client->SocketConnect, connect);
  client->Connect("127.0.0.1", port);
  ASSERT_TRUE(PumpUntil([&] { return connect.count == 1; }));
  EXPECT_EQ(connect.code, wsa::kConnectionRefused);
  EXPECT_EQ(connect.text, transport::WsaDescription(wsa::kConnectionRefused));
  EXPECT_EQ(client->GetServerID(), "127.0.0.1:" + std::to_string(port));
  // The system picks the local port of the attempt and the test cannot know it, so it only checks
  // that an ID was set.
  EXPECT_NE(client->GetClientID(), "");
}

// A listener whose backlog is full makes the system drop further connection requests without an
// answer, as an address that drops SYNs does: the attempt ends at the connect timeout.
TEST(ClientConnect, AnAttemptThatGetsNoAnswerEndsAtTheConnectTimeout) {
  tolvern::test::RawListener full = tolvern::test::RawListener::Open(0);
  std::vector<tolvern::test::RawSocket> filling;
  // The vector holds these attempts open until the test ends: the last part connects to the same
  // listener and again needs its backlog full.
  for (int i = 0; i < 3; ++i)
    filling.push_back(tolvern::test::RawSocket::StartConnect(full.Port()));
  auto client = CClientSocket::Create();
  client->SetConnectTimeout(std::chrono::milliseconds(200));
  EventRecord connect;
  Record(client->SocketConnect, connect);
  client->Connect("127.0.0.1", full.Port());
  // The 20 s allowed here lie below the default connect timeout of 30 s, so a client that ignored
  // the 200 ms setting would fail instead of passing late.
  ASSERT_TRUE(PumpUntil([&] { return connect.count == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(connect.code, wsa::kTimedOut);
  EXPECT_EQ(connect.text, transport::WsaDescription(wsa::kTimedOut));
  EXPECT_EQ(client->GetServerID(), "127.0.0.1:" + std::to_string(full.Port()));
  // The abandoned attempt says nothing more, and a new one starts over.
  EventLoop::Current().RunFor(std::chrono::milliseconds(300));
  // Another 300 ms is longer than the whole 200 ms timeout; a timer left running or a late result
  // of the old attempt would raise the count to 2.
  EXPECT_EQ(connect.count, 1);

  // An attempt that is answered in time is not ended by the timer.
  FramePeer peer;
  // The timeout is set before Connect, on the same client whose last attempt timed out, so this
  // also shows that a timed-out endpoint can be used again.
  client->SetConnectTimeout(std::chrono::milliseconds(50));
  client->Connect("127.0.0.1", peer.Port());
  peer.Accept();
  ASSERT_TRUE(PumpUntil([&] { return connect.count == 2; }));
  EXPECT_EQ(connect.code, 0);
  // Three times the 50 ms timeout: a timer that outlived the successful connect would have
  // reported by now. The count of 2 is one time-out plus one connect.
  EventLoop::Current().RunFor(std::chrono::milliseconds(150));
  EXPECT_EQ(connect.count, 2);
  // The count alone would not show a connection that was dropped without an event, so a message
  // has to get through as well.
  client->SendMessage(1001, "still connected");
  ASSERT_TRUE(peer.WaitForMessages(1));

  // 0 or less selects the default (30 s): the timer does not end an attempt at once.
  client->SetConnectTimeout(std::chrono::milliseconds(0));
  client->Connect("127.0.0.1", full.Port());
  // Long enough to expose a 0 taken literally, which would end the attempt at once, yet far short
  // of the 30 s default.
  EventLoop::Current().RunFor(std::chrono::milliseconds(100));
  EXPECT_EQ(connect.count, 2);
  // Gives up the attempt that is still pending, since nothing will answer it before the default
  // timeout.
  client->CloseSocket();
}

TEST(ClientConnect, BlankAddressLeavesTheEndpointIdle) {
  for (const std::string address : {"", "   "}) {
    // While this object is in scope the client's socket instances are fakes: `created` counts
    // those made so far and `live` holds those not yet released.
    FakeSockets fakes;
    auto client = CClientSocket::Create();
    client->Connect(address, 5000);
    EXPECT_EQ(fakes.created, 1) << "no look-up instance for a blank name";
    EXPECT_TRUE(fakes.live.empty()) << "the set-up instance is released";
    EXPECT_EQ(client->GetServerID(), "");
    client->SendMessage(1001, "nothing to send on");  // idle: no error
  }
}

// The failed look-up is thrown by Connect itself and is not reported through SocketConnect, so no
// handler is set and the loop is not run.
TEST(ClientConnect, NameThatDoesNotResolveRaisesError5) {
  auto client = CClientSocket::Create();
  try {
    client->Connect("no-such-host.invalid", 5000);
    ADD_FAILURE() << "expected error 5";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), 5);
    // This error has a source of its own, compared letter by letter, whereas the RPC time-out
    // error gives "Tolvern.DLL".
    EXPECT_EQ(e.Source(), "CCLientSocket");
    EXPECT_EQ(e.Description(), "TCP/IP Address Must Be In ###.###.###.### format" + kConnectSuffix);
  }
  EXPECT_EQ(client->GetClientID(), "");
  EXPECT_EQ(client->GetServerID(), "");
}

TEST(ClientConnect, NumericAddressIsSetUpAndConnectedWithoutLookUp) {
  FakeSockets fakes;
  auto client = CClientSocket::Create();
  // Set before any instance exists, so the endpoint has to remember the bound and pass it to the
  // instance that Connect makes.
  client->SetMaxQueueSize(4096);
  // No port is given, so the default of 1678 is expected below.
  client->Connect("192.168.0.10");
  ASSERT_EQ(fakes.created, 1) << "a numeric address needs no look-up instance";
  const FakeSocket& s = fakes.Last();
  // The whole sequence is compared, order included: options first, then the remote end, and only
  // then Create, Bind and ConnectTo. A setting moved behind Create fails here even if its value is
  // right.
  EXPECT_EQ(s.calls, (std::vector<std::string>{"Blocking", "NoDelay", "KeepAlive",
                                               "ReceiveBufferSize", "SendBufferSize", "Linger",
                                               "MaxReadSize", "MaxQueueSize", "RemoteAddress",
                                               "RemotePort", "Create", "Bind", "ConnectTo"}));
  EXPECT_FALSE(s.blocking);
  EXPECT_EQ(s.EventMask(), 63);
  EXPECT_TRUE(s.noDelay);
  EXPECT_EQ(s.maxQueueSize, 4096);  // the seventh setting is the outgoing bound
  EXPECT_EQ(s.remoteAddress, "192.168.0.10");
  EXPECT_EQ(s.remotePort, 1678);
  // The remote address is already known to the instance, but the ID stays empty because no connect
  // event has been raised.
  EXPECT_EQ(client->GetServerID(), "");
}

TEST(ClientConnect, PortRules) {
  struct Case {
    int32_t port;
    int16_t connectsTo;  // 0: refused with the overflow error
  };
  // 0 and negative ports select 1678, and 1 to 32767 are used as given. The component's port is a
  // signed 16-bit number, so 32768 is the first value that does not fit and is refused.
  for (const Case c : {Case{0, 1678}, Case{-5, 1678}, Case{80, 80}, Case{32767, 32767},
                       Case{32768, 0}, Case{70000, 0}}) {
    SCOPED_TRACE(c.port);
    FakeSockets fakes;
    auto client = CClientSocket::Create();
    if (c.connectsTo == 0) {
      EXPECT_TOLVERN_ERROR_TEXT(client->Connect("10.0.0.1", c.port), 6,
                                "Overflow" + kConnectSuffix);
      const FakeSocket& s = fakes.Last();  // kept, set up but not connected
      // Still 0 because the overflow is raised before a port is assigned to the instance.
      EXPECT_EQ(s.remotePort, 0);
      EXPECT_EQ(std::count(s.calls.begin(), s.calls.end(), "ConnectTo"), 0);
      // The instance kept after the refused port is released by CloseSocket, as a connected one
      // would be.
      client->CloseSocket();
      EXPECT_TRUE(fakes.live.empty());
    } else {
      client->Connect("10.0.0.1", c.port);
      EXPECT_EQ(fakes.Last().remotePort, c.connectsTo);
      // The fake stays in this state because the test raises no connect event on it.
      EXPECT_EQ(fakes.Last().state, st::kConnecting);
    }
  }
}

TEST(ClientConnect, ConnectStartsOverWithANewInstance) {
  FramePeer first;
  auto client = first.ConnectClient();
  FramePeer second;
  EventRecord connect;
  // Recorded only after the first connection is up, so a count of 1 belongs to the second one.
  Record(client->SocketConnect, connect);
  client->Connect("127.0.0.1", second.Port());
  // Connect empties the IDs of the previous connection at once; until the new event arrives the
  // endpoint names no server.
  EXPECT_EQ(client->GetServerID(), "");
  second.Accept();
  ASSERT_TRUE(PumpUntil([&] { return connect.count == 1; }));
  EXPECT_EQ(client->GetServerID(), "127.0.0.1:" + std::to_string(second.Port()));
  EXPECT_TRUE(first.Socket().WaitPeerClosed()) << "the previous instance is released";
}

TEST(ClientClose, PeerClosingRaisesSocketCloseAndKeepsTheIds) {
  FramePeer peer;
  auto client = peer.ConnectClient();
  EventRecord close;
  Record(client->SocketClose, close);
  // Taken before the close, because the check is that a close by the peer leaves the IDs alone,
  // unlike CloseSocket, which empties them.
  const std::string serverID = client->GetServerID();
  peer.Socket().Close();
  ASSERT_TRUE(PumpUntil([&] { return close.count == 1; }));
  EXPECT_EQ(close.code, 0);
  EXPECT_EQ(client->GetServerID(), serverID);
  client->SendMessage(1001, "gone");  // not connected any more: nothing, no error
  // ID 5 is in the reserved range and would raise an error on an open connection. The connection
  // state is tested first, so here the call does nothing.
  client->SendMessage(5, "a refused ID is not looked at either");
}

TEST(ClientClose, CloseSocketAndDestructionEndTheConnection) {
  {
    FramePeer peer;
    auto client = peer.ConnectClient();
    client->CloseSocket();
    EXPECT_EQ(client->GetServerID(), "");
    EXPECT_EQ(client->GetClientID(), "");
    EXPECT_TRUE(peer.Socket().WaitPeerClosed());
    client->CloseSocket();  // the second only empties the IDs again
    EXPECT_EQ(client->GetServerID(), "");
  }
  {
    FramePeer peer;
    auto client = peer.ConnectClient();
    // Drops the only reference without calling CloseSocket, so ending the connection is left to
    // the destruction of the endpoint.
    client.reset();
    // Gives the loop a turn, so that work the destruction may have left to it is done before the
    // peer is checked.
    PumpPending();
    EXPECT_TRUE(peer.Socket().WaitPeerClosed());
  }
}

TEST(ClientSend, MessagesAndDataSetsArriveAsFrames) {
  FramePeer peer;
  auto client = peer.ConnectClient();
  auto ds = std::make_shared<CDataSet>();
  auto row = std::make_shared<CDataRow>();
  row->AddColumn("City", "Oslo");
  ds->AddRow(row);
  client->SendMessage(1001, "hello", true);
  client->SendMessageObject(1002, ds);
  client->SendMessageObject(1003, nullptr);
  ASSERT_TRUE(peer.WaitForMessages(3));
  // The frame is "<!", the ID in five digits (01001), the broadcast flag (1), the text and "!>": 2
  // + 5 + 1 + 5 + 2 = 15 bytes. The fixed part is thus 10 bytes, which the packet size cases below
  // count on.
  EXPECT_EQ(peer.bytes.substr(0, 15), "<!010011hello!>");
  EXPECT_TRUE(peer.messages[0]->Broadcast());
  ASSERT_NE(peer.messages[1]->DataSet(), nullptr);
  EXPECT_NE(peer.messages[1]->DataSet()->GetRowByColumn("City", "Oslo"), nullptr);
  EXPECT_FALSE(peer.messages[1]->Broadcast());
  EXPECT_EQ(peer.messages[2]->MessageID(), 1003);
  EXPECT_EQ(peer.messages[2]->Message(), "");  // an absent data set sends empty text
}

TEST(ClientSend, FramesAreCutToTheMaximumPacketSize) {
  PacketSizeGuard restore;
  struct Case {
    int32_t maxPacket;
    std::size_t textLength;
    std::vector<std::size_t> pieces;
  };
  // The text passed as it is, and given up (sent from the text itself): the same pieces.
  for (const bool givenUp : {false, true}) {
    for (const Case& c :
         {Case{10, 15, {10, 10, 5}}, Case{10, 10, {10, 10}}, Case{0, 1000000 - 10, {1000000}},
          Case{0, 1000000 - 9, {1000000, 1}}, Case{0, 2000000 - 11, {1000000, 999999}}}) {
      SCOPED_TRACE(std::to_string(c.textLength) + (givenUp ? ", given up" : ""));
      FakeSockets fakes;
      auto client = CClientSocket::Create();
      client->SetMaxPacketSize(c.maxPacket);
      client->Connect("10.0.0.1", 5000);
      FakeSocket& s = fakes.Last();
      // Set by hand because no loop runs here; SendMessage writes only when the instance reads as
      // connected.
      s.state = st::kConnected;
      const std::string text(c.textLength, 'x');
      if (givenUp) {
        // Passes a temporary copy, which the client may take over, and leaves `text` intact for
        // the comparison below.
        client->SendMessage(1001, std::string(text));
      } else {
        client->SendMessage(1001, text);
      }
      std::vector<std::size_t> sizes;
      std::string joined;
      for (const std::string& piece : s.written) {
        sizes.push_back(piece.size());
        joined += piece;
      }
      EXPECT_EQ(sizes, c.pieces);
      // Correct sizes alone would not reveal bytes lost, repeated or out of order at a cut, so the
      // joined pieces must equal the whole frame.
      EXPECT_EQ(joined, Frame(1001, text));
    }
  }
}

TEST(ClientSend, RefusalsComeOnlyOnceConnected) {
  FakeSockets fakes;
  auto client = CClientSocket::Create();
  // Both the reserved ID and the "!>" in the text would be refused on an open connection; using
  // both shows that neither check comes before the one for the state.
  client->SendMessage(5, "idle: a!>b");  // nothing is looked at while idle
  client->Connect("10.0.0.1", 5000);
  FakeSocket& s = fakes.Last();
  client->SendMessage(5, "connecting: a!>b");
  EXPECT_TRUE(s.written.empty());

  s.state = st::kConnected;
  const std::string reserved =
      "System message ID is reserved from 1 to 1000.  The system message ID you have entered "
      "has not yet been implemented";
  EXPECT_TOLVERN_ERROR_TEXT(client->SendMessage(5, "x"), errc::kReservedMessageID,
                            reserved + kSendSuffix);
  // SendMessageObject sends through SendMessage, so the error passes through both and carries both
  // suffixes, the inner method's first.
  EXPECT_TOLVERN_ERROR_TEXT(
      client->SendMessageObject(5, nullptr), errc::kReservedMessageID,
      reserved + kSendSuffix + " - Tolvern.DLL->CClientSocket.SendMessageObject()");
  try {
    client->SendMessage(1001, "a!>b");
    ADD_FAILURE() << "a text with the frame end must be refused";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), errc::kInvalidCall);
    EXPECT_NE(e.Description().find("\"!>\""), std::string::npos) << e.Description();
    // The size is compared first because the subtraction is unsigned: for a description shorter
    // than the suffix it would wrap round and substr would throw.
    EXPECT_TRUE(e.Description().size() > kSendSuffix.size() &&
                e.Description().substr(e.Description().size() - kSendSuffix.size()) == kSendSuffix);
  }
  // Checked after all the refusals: a message is examined before its first piece is written, so
  // the peer never receives part of a refused frame.
  EXPECT_TRUE(s.written.empty());
}

TEST(ClientSend, ComponentFailuresCarryTheOperationsSuffix) {
  FakeSockets fakes;
  auto client = CClientSocket::Create();
  client->Connect("10.0.0.1", 5000);
  FakeSocket& s = fakes.Last();
  s.state = st::kConnected;
  s.remoteAddress = s.actualLocalAddress = "10.0.0.1";
  // Raises the connect event by hand so that the IDs are set; without them the last check would
  // only compare two empty strings.
  s.RaiseConnect(0);
  const std::string serverID = client->GetServerID();
  const Error reset = transport::SocketError(wsa::kConnectionReset);
  // An entry under a call's name makes the fake fail that call with the given error. The client
  // must pass on its number unchanged and add only the suffix.
  s.failures.emplace("Write", reset);
  EXPECT_TOLVERN_ERROR_TEXT(client->SendMessage(1001, "x"), wsa::kConnectionReset,
                            reset.Description() + kSendSuffix);

  s.failures.emplace("Disconnect", reset);
  EXPECT_TOLVERN_ERROR_TEXT(client->CloseSocket(), wsa::kConnectionReset,
                            reset.Description() + " - Tolvern.DLL->CClientSocket.CloseSocket()");
  EXPECT_EQ(fakes.live.size(), 1u) << "a failed Disconnect keeps the instance";
  // The IDs are emptied only after Disconnect has succeeded, so after a failure the endpoint still
  // names its server and CloseSocket can be called again.
  EXPECT_EQ(client->GetServerID(), serverID);
}

TEST(ClientEvents, HandlerFailuresGoBackToTheComponent) {
  FakeSockets fakes;
  auto client = CClientSocket::Create();
  client->Connect("10.0.0.1", 5000);
  FakeSocket& s = fakes.Last();
  const auto fail = [](int16_t, const std::string&) { throw Error::Standard(errc::kOverflow); };
  client->SocketConnect = fail;
  client->SocketClose = fail;
  client->SocketSend = fail;
  struct Case {
    // The three raising methods share one signature, so a pointer to member lets a single loop
    // cover them all.
    bool (transport::SocketX::*raise)(int16_t);
    const char* handler;
  };
  for (const Case c : {Case{&transport::SocketX::RaiseConnect, "objClientSocket_Connect"},
                       Case{&transport::SocketX::RaiseClose, "objClientSocket_Close"},
                       Case{&transport::SocketX::RaiseSend, "objClientSocket_Send"}}) {
    // Without this the error of the previous event would still be there, and an event that
    // reported nothing would get past the has_value check.
    s.ClearLastHandlerError();
    // The library error does not escape to the caller of the raise: it is caught, given the suffix
    // of the endpoint's internal handler and left with the component.
    EXPECT_TRUE((s.*c.raise)(0));
    ASSERT_TRUE(s.LastHandlerError().has_value()) << c.handler;
    EXPECT_EQ(s.LastHandlerError()->Description(),
              std::string("Overflow - Tolvern.DLL->CClientSocket.") + c.handler + "()");
  }
}

TEST(ClientEvents, ConnectEventWithAnErrorCodeStillSetsTheIds) {
  FakeSockets fakes;
  auto client = CClientSocket::Create();
  EventRecord connect;
  Record(client->SocketConnect, connect);
  client->Connect("10.0.0.1", 7232);
  FakeSocket& s = fakes.Last();
  // Differs from the remote address, so IDs that were swapped or both built from one end would be
  // noticed.
  s.actualLocalAddress = "10.0.0.2";
  // The port is a signed 16-bit number: 50000 - 65536 = -15536. The client ID shows it as it
  // stands, without turning it back into 50000.
  s.actualLocalPort = -15536;  // port 50000 as the component reports it
  s.lastErrorText = "Connection timed out";
  s.RaiseConnect(wsa::kTimedOut);
  EXPECT_EQ(connect.count, 1);
  EXPECT_EQ(connect.code, wsa::kTimedOut);
  EXPECT_EQ(connect.text, "Connection timed out");
  EXPECT_EQ(client->GetServerID(), "10.0.0.1:7232");
  EXPECT_EQ(client->GetClientID(), "10.0.0.2:-15536");
}

TEST(ClientEvents, HandlerMayDropTheLastReference) {
  FramePeer peer;
  auto client = CClientSocket::Create();
  bool ran = false;
  client->SocketConnect = [&](int16_t, const std::string&) {
    client.reset();  // the endpoint stays alive until this handler returns
    // Comes after the reset on purpose: `ran` is reached through the handler's own captures, and
    // the handler belongs to the endpoint, so both must still exist here.
    ran = true;
  };
  client->Connect("127.0.0.1", peer.Port());
  peer.Accept();
  ASSERT_TRUE(PumpUntil([&] { return ran; }));
  // Once the handler has returned, nothing holds the endpoint any longer and its connection must
  // end.
  EXPECT_TRUE(peer.Socket().WaitPeerClosed());
}

// The bound limits the backlog, not the message: a message longer than the bound leaves while the
// peer reads; once the peer stops reading, the send that finds the backlog past the bound aborts.
TEST(ClientLimits, OutgoingBoundAbortsTheConnectionWhoseBacklogIsPastIt) {
  FramePeer peer;
  auto client = peer.ConnectClient();
  EventRecord close;
  Record(client->SocketClose, close);
  client->SetMaxQueueSize(1000);  // applies to the open connection
  const std::string longer(2000, 'x');
  // The frame of 2010 bytes is over the bound of 1000 but must be accepted, because no backlog is
  // waiting when it is sent.
  ASSERT_NO_THROW(client->SendMessage(1001, longer));
  ASSERT_TRUE(peer.WaitForMessages(1));
  EXPECT_EQ(peer.messages[0]->Message(), longer);
  EXPECT_EQ(close.count, 0);

  int32_t refused = 0;
  const std::string chunk(64 * 1024, 'y');
  // How many sends succeed depends on how much the system buffers for a peer that does not read,
  // so the loop runs until the first refusal and the count only limits it.
  for (int i = 0; i < 4000 && refused == 0; ++i) {  // the peer reads no more: at most 250 MiB
    try {
      client->SendMessage(1001, chunk);
    } catch (const Error& e) {
      refused = e.Number();
    }
    // Lets the loop move queued bytes to the system between sends, so that the backlog grows
    // because the peer stopped reading and not because the loop never ran.
    PumpPending();
  }
  EXPECT_EQ(refused, wsa::kConnectionAborted);
  ASSERT_TRUE(PumpUntil([&] { return close.count == 1; }));
  // The abort is seen twice with the same code: as the error of the send that met the backlog, and
  // as the close event.
  EXPECT_EQ(close.code, wsa::kConnectionAborted);
}

TEST(ClientLookUps, AddressesByNameAndTheLocalInterface) {
  auto client = CClientSocket::Create();
  struct Case {
    std::string name;
    std::string address;  // both look-ups give 127.0.0.1 for a loopback name, "" otherwise
  };
  for (const Case& c : {Case{"", ""}, Case{"   ", ""}, Case{"localhost", "127.0.0.1"},
                        Case{"127.0.0.1", "127.0.0.1"}, Case{"no-such-host.invalid", ""}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(client->GetTCPAddrByName(c.name), c.address);
    EXPECT_EQ(client->GetINETTCPIPAddress(c.name), c.address);
  }
  // Installed only now, so the look-ups above used real sockets and the count of instances starts
  // at 0 for the blank names.
  FakeSockets fakes;
  EXPECT_EQ(client->GetTCPAddrByName(" "), "");
  EXPECT_EQ(client->GetINETTCPIPAddress(""), "");
  EXPECT_EQ(fakes.created, 0) << "a blank name makes no instance";
}

}  // namespace
