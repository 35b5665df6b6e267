// CClientSocket's reconnecting: after a lost connection the endpoint connects again by itself,
// with waits that double between failed tries up to the most and start over once connected;
// what never reconnects; a call waiting through a loss; the setting's errors. Over real loopback
// sockets against a server endpoint that goes and comes back on its port.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error_matchers.h"
#include "support/ports.h"
#include "support/pump.h"
#include "support/tls_certs.h"
#include "tolvern/tolvern.h"

using namespace tolvern;
using namespace std::chrono_literals;
using tolvern::test::PumpUntil;
using Clock = std::chrono::steady_clock;

namespace {

/// A time in milliseconds, as a failed expectation prints it.
double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

/// A server endpoint on a port of its own that it gives up (Stop: the endpoint is released, its
/// connections closed) and takes again (Start: a new endpoint listens there).
class Site {
 public:
  explicit Site(std::optional<TlsSettings> tls = std::nullopt) : tls_(std::move(tls)) {
    port = tolvern::test::StartOnFreePort([&](int p) { Listen(p); });
  }
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  void Start() { Listen(port); }
  void Stop() {
    pump_.Stop();
    server.reset();
  }

  int port = 0;
  std::shared_ptr<CServerSocket> server;
  std::vector<std::string> messages;  // what the endpoints received, in order

 private:
  void Listen(int p) {
    server = CServerSocket::Create();
    if (tls_) server->SetTls(*tls_);
    server->SocketMSGReceive = [this](const std::shared_ptr<CMessage>& m) {
      messages.push_back(m->Message());
    };
    server->Listen("127.0.0.1", p);
    pump_ = EventLoop::Current().Every(1ms, [this] { server->RaiseMessages(); });
  }

  std::optional<TlsSettings> tls_;
  Timer pump_;
};

/// A client endpoint and what its events told, with the times of the connect events.
struct Watched {
  std::shared_ptr<CClientSocket> client = CClientSocket::Create();
  std::vector<int16_t> connects;  // the codes, in order
  std::vector<Clock::time_point> connectedAt;
  int closes = 0;
  Clock::time_point closedAt;
  std::vector<std::string> received;

  Watched() {
    client->SocketConnect = [this](int16_t code, const std::string&) {
      connects.push_back(code);
      connectedAt.push_back(Clock::now());
    };
    client->SocketClose = [this](int16_t, const std::string&) {
      ++closes;
      closedAt = Clock::now();
    };
    client->SocketMSGReceive = [this](const std::shared_ptr<CMessage>& m) {
      received.push_back(m->Message());
    };
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  /// Connects by hand and waits for the outcome: whether it connected.
  bool ConnectTo(int port) {
    const std::size_t before = connects.size();
    client->Connect("127.0.0.1", port);
    return PumpUntil([&] { return connects.size() > before; }) && connects.back() == 0;
  }
  bool Connected() const { return !connects.empty() && connects.back() == 0; }
};

TEST(ClientReconnect, ComesBackByItselfWhenTheServerDoesAndMessagesFlowBothWays) {
  for (const bool tls : {false, true}) {
#if !defined(TOLVERN_TEST_TLS)
    if (tls) continue;
#endif
    SCOPED_TRACE(tls ? "TLS" : "plain TCP");
    std::optional<TlsSettings> serverTls;
    if (tls) serverTls = tolvern::test::ServerTls(tolvern::test::TestCertificates());
    Site site(serverTls);
    Watched w;
    if (tls) w.client->SetTls(tolvern::test::ClientTls(tolvern::test::TestCertificates()));
    w.client->SetReconnect(20ms, 200ms);
    ASSERT_TRUE(w.ConnectTo(site.port));
    const std::string firstID = w.client->GetClientID();

    site.Stop();
    ASSERT_TRUE(PumpUntil([&] { return w.closes == 1; }));
    site.Start();
    ASSERT_TRUE(PumpUntil([&] { return w.connects.size() >= 2 && w.Connected(); }));
    for (std::size_t i = 1; i + 1 < w.connects.size(); ++i)
      EXPECT_EQ(w.connects[i], errc::kConnectionRefused) << "try " << i;
    EXPECT_EQ(w.client->GetServerID(), "127.0.0.1:" + std::to_string(site.port));
    EXPECT_NE(w.client->GetClientID(), firstID);
    if (tls) {
      EXPECT_EQ(w.client->GetServerIdentity().commonName, "tolvern-test-server");
    }

    w.client->SendMessage(1001, "up again");
    ASSERT_TRUE(PumpUntil([&] { return site.messages.size() == 1; }));
    EXPECT_EQ(site.messages[0], "up again");
    site.server->SendMessage(1002, "and back");
    ASSERT_TRUE(PumpUntil([&] { return w.received.size() == 1; }));
    EXPECT_EQ(w.received[0], "and back");
    EXPECT_EQ(w.closes, 1);
  }
}

TEST(ClientReconnect, WaitsDoubleUpToTheMostAndStartOverOnceConnected) {
  Site site;
  Watched w;
  w.client->SetReconnect(30ms, 240ms);
  ASSERT_TRUE(w.ConnectTo(site.port));
  site.Stop();
  // Each try is refused at once, so the time between two connect events is the wait between.
  const std::chrono::milliseconds waits[] = {30ms, 60ms, 120ms, 240ms, 240ms, 240ms};
  const std::size_t tries = std::size(waits);
  ASSERT_TRUE(PumpUntil([&] { return w.connects.size() == 1 + tries; }));
  Clock::time_point before = w.closedAt;
  for (std::size_t i = 0; i < tries; ++i) {
    SCOPED_TRACE("try " + std::to_string(i + 1));
    EXPECT_EQ(w.connects[1 + i], errc::kConnectionRefused);
    const double waited = Ms(w.connectedAt[1 + i] - before);
    EXPECT_GE(waited, Ms(waits[i] - 1ms));
    // At the most the wait stops doubling (it would be 480 ms and more).
    if (i >= 4) {
      EXPECT_LT(waited, 480);
    }
    before = w.connectedAt[1 + i];
  }

  // A try that connects: the next loss starts at the shortest wait again.
  site.Start();
  ASSERT_TRUE(PumpUntil([&] { return w.Connected(); }));
  const std::size_t connected = w.connects.size();
  site.Stop();
  ASSERT_TRUE(PumpUntil([&] { return w.closes == 2; }));
  ASSERT_TRUE(PumpUntil([&] { return w.connects.size() == connected + 1; }));
  const double waited = Ms(w.connectedAt.back() - w.closedAt);
  EXPECT_GE(waited, 29);
  EXPECT_LT(waited, 240);
}

TEST(ClientReconnect, NeverAfterTheHostsOwnCloseOrConnectNorWhenOff) {
  struct Case {
    const char* what;
    bool reconnect;  // SetReconnect(100ms, 100ms) before connecting
    std::function<void(Site&, Watched&)> act;
    std::size_t connects;  // connect events in all, the first connection's among them
  };
  const auto lost = [](Site& site, Watched& w) {
    site.Stop();
    ASSERT_TRUE(PumpUntil([&] { return w.closes == 1; }));
  };
  const Case cases[] = {
      {"off by default", false, lost, 1},
      {"turned off again", true,
       [&](Site& site, Watched& w) {
         w.client->SetReconnect(0ms, 0ms);
         lost(site, w);
       },
       1},
      {"CloseSocket while connected", true,
       [](Site& site, Watched& w) {
         w.client->CloseSocket();
         site.Stop();
       },
       1},
      {"CloseSocket while a try waits", true,
       [&](Site& site, Watched& w) {
         lost(site, w);
         w.client->CloseSocket();
       },
       1},
      {"CloseSocket in the SocketClose handler", true,
       [](Site& site, Watched& w) {
         w.client->SocketClose = [&w](int16_t, const std::string&) {
           ++w.closes;
           w.client->CloseSocket();
         };
         site.Stop();
         ASSERT_TRUE(PumpUntil([&] { return w.closes == 1; }));
       },
       1},
      {"released while a try waits", true,
       [&](Site& site, Watched& w) {
         lost(site, w);
         w.client.reset();
       },
       1},
      // The host's own attempts are not retried: the one refused, and nothing after it.
      {"the host's Connect while a try waits", true,
       [&](Site& site, Watched& w) {
         lost(site, w);
         w.client->Connect("127.0.0.1", tolvern::test::PickFreePort());
       },
       2},
      {"the host's Connect elsewhere, then the old server goes", true,
       [](Site& site, Watched& w) {
         w.client->Connect("127.0.0.1", tolvern::test::PickFreePort());
         site.Stop();
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Site site;
    Watched w;
    if (c.reconnect) w.client->SetReconnect(100ms, 100ms);
    ASSERT_TRUE(w.ConnectTo(site.port));
    c.act(site, w);
    // Three times the wait: a try would have come and told of itself.
    EXPECT_FALSE(PumpUntil([&] { return w.connects.size() > c.connects; }, 300ms));
    EXPECT_EQ(w.connects.size(), c.connects);
  }
}

TEST(ClientReconnect, ACallWaitingThroughALossEndsWithItsTimeOutAndIsNotSentAgain) {
  Site site;
  int calls = 0;
  // The server takes the call, goes and listens again at once without answering.
  site.server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>&) {
    ++calls;
    site.server->CloseServerSocket();
    site.server->Listen("127.0.0.1", site.port);
  };
  Watched w;
  w.client->SetReconnect(20ms, 20ms);
  ASSERT_TRUE(w.ConnectTo(site.port));
  std::shared_ptr<CDataSet> returned;
  EXPECT_TOLVERN_ERROR(w.client->RPC(7, 1, returned, "x"), errc::kRPCTimeout);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(w.closes, 1);
  EXPECT_TRUE(w.Connected());  // reconnected during the wait
  EXPECT_GE(w.connects.size(), 2u);
}

TEST(ClientReconnect, BadTimesRaise5AndChangeNothing) {
  struct Case {
    std::chrono::milliseconds min, max;
  };
  const Case bad[] = {{-1ms, 10ms}, {10ms, -1ms}, {20ms, 10ms}, {0ms, 10ms}};
  Watched w;
  w.client->SetReconnect(10ms, 10ms);
  for (const Case& c : bad) {
    SCOPED_TRACE(std::to_string(c.min.count()) + ", " + std::to_string(c.max.count()));
    EXPECT_TOLVERN_ERROR_TEXT(w.client->SetReconnect(c.min, c.max), errc::kInvalidCall,
                              "Invalid procedure call or argument - "
                              "Tolvern.DLL->CClientSocket.SetReconnect()");
  }
  // Still on, at 10 ms: a loss is followed by a try.
  Site site;
  ASSERT_TRUE(w.ConnectTo(site.port));
  site.Stop();
  EXPECT_TRUE(PumpUntil([&] { return w.connects.size() == 2; }, 2s));
}

}  // namespace
