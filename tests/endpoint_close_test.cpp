// Closes that hand over what was queued, over real loopback sockets: a large message sent and
// the endpoint closed at once, in each way a host closes it, still arrives whole; SetLingerTime
// bounds how long that may take.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/recording_client.h"
#include "support/server_peers.h"
#include "support/traffic.h"
#include "tolvern/tolvern.h"

using namespace std::chrono_literals;
using namespace tolvern;
using tolvern::test::Pattern;
using tolvern::test::PumpUntil;
using tolvern::test::RawSocket;
using tolvern::test::RecordingClient;
using tolvern::test::ServerWithPeers;
using tolvern::test::WireFrame;

namespace {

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

}  // namespace
