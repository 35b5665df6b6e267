// Host code that the server endpoint runs while it goes over its connections: a relay told of a
// connection, in every way it is told, may release that very connection (and others). The
// endpoint must not be standing on a connection's node, nor inside its registry, when it calls:
// it walks a copy and tells the relay afterwards. Real loopback peers; under AddressSanitizer a
// walk over a freed node is a failure of its own.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/ports.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/server_peers.h"
#include "support/traffic.h"
#include "tolvern/relay.h"
#include "tolvern/server_socket.h"

using namespace tolvern;
using namespace tolvern::test;

namespace {

using Held = std::map<std::string, std::shared_ptr<CClient>>;

/// A relay that releases every connection it hears of (joining, with `onJoin`, or leaving): it
/// takes it out of the registry and drops the host's own hold, the last references.
struct ReleasingRelay : ServerRelay {
  ReleasingRelay(const std::shared_ptr<CServerSocket>& endpoint, Held& hold, bool releaseOnJoin)
      : server(endpoint), held(hold), onJoin(releaseOnJoin) {}

  void RelayBroadcast(int32_t, std::string_view, const std::string&) override {}
  void RelayTo(const std::string&, int32_t, std::string_view) override {}
  void ClientJoined(const std::string& id) override {
    ++balance[id];
    joined.push_back(id);
    if (onJoin) Release(id);
  }
  void ClientLeft(const std::string& id) override {
    --balance[id];
    Release(id);
  }

  void Release(const std::string& id) {
    if (const std::shared_ptr<CServerSocket> endpoint = server.lock()) {
      try {
        CServerSocket::Clients& clients = endpoint->GetAllClients();
        if (clients.Contains(id)) clients.Remove(id);
      } catch (const Error&) {  // no registry: the endpoint has closed
      }
    }
    held.erase(id);
  }
  bool Balanced() const {
    for (const auto& [id, count] : balance)
      if (count != 0) return false;
    return true;
  }

  std::weak_ptr<CServerSocket> server;
  Held& held;
  bool onJoin;
  std::map<std::string, int> balance;  // joins less leaves, by client ID
  std::vector<std::string> joined;
};

struct Case {
  const char* name;
  bool hostHoldsOnly;  // the host took the connections out of the registry and holds them
  std::function<void(ServerWithPeers&, std::vector<RawSocket>&, Held&)> act;
};

// Each way the endpoint tells a relay of its connections, with the relay releasing each one as
// it is told: every connection is announced once and leaves once, nothing is skipped, and none
// stays registered.
TEST(ServerWalks, ARelayMayReleaseEachConnectionAsItIsTold) {
  const Case cases[] = {
      {"the relay is replaced", false,
       [](ServerWithPeers& s, std::vector<RawSocket>&, Held& held) {
         s.server->SetRelay(std::make_shared<ReleasingRelay>(s.server, held, false));
       }},
      {"the endpoint closes", true,
       [](ServerWithPeers& s, std::vector<RawSocket>&, Held&) { s.server->CloseServerSocket(); }},
      {"the endpoint listens anew", true,
       [](ServerWithPeers& s, std::vector<RawSocket>&, Held&) {
         StartOnFreePort([&](int port) { s.server->Listen("127.0.0.1", port); });
       }},
      {"the endpoint is released", true,
       [](ServerWithPeers& s, std::vector<RawSocket>&, Held&) { s.server.reset(); }},
      {"the peers leave", false,
       [](ServerWithPeers&, std::vector<RawSocket>& peers, Held&) {
         for (RawSocket& peer : peers) peer.Close();
       }},
      {"the queue bound is lowered", false,
       [](ServerWithPeers& s, std::vector<RawSocket>&, Held&) {
         s.server->SendMessage(1001, Pattern(8 << 20, 3));  // the peers do not read
         s.server->SetMaxQueueSize(1);
       }},
      {"the total buffer bound is lowered, then a sweep", false,
       [](ServerWithPeers& s, std::vector<RawSocket>& peers, Held&) {
         for (RawSocket& peer : peers) peer.SendAll("<!010010" + std::string(64 << 10, 'x'));
         ASSERT_TRUE(PumpUntil([&] {
           return s.server->GetStatistics().heldBytes > 3 * (60 << 10);
         })) << s.server->GetStatistics().heldBytes;
         s.server->SetMaxTotalBufferSize(1);
         s.server->ClearStaleClientSockets();  // in the same turn
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerWithPeers s;
    Held held;
    auto relay = std::make_shared<ReleasingRelay>(s.server, held, false);
    s.server->SetRelay(relay);
    std::vector<RawSocket> peers;
    for (int i = 0; i < 3; ++i) peers.push_back(s.Connect());
    for (const RawSocket& peer : peers) {
      held[ServerWithPeers::IdOf(peer)] = s.ClientOf(peer);
      if (c.hostHoldsOnly) s.server->GetAllClients().Remove(ServerWithPeers::IdOf(peer));
    }

    c.act(s, peers, held);
    EXPECT_TRUE(PumpUntil([&] { return held.empty() && relay->Balanced(); }));
    EXPECT_EQ(relay->joined.size(), 3u);
    if (s.server) {
      try {
        EXPECT_EQ(s.server->GetAllClients().Count(), 0);
      } catch (const Error& e) {
        EXPECT_EQ(e.Number(), 91);  // closed: no registry
      }
    }
  }
}

// A relay set while connections are registered hears each join, also when it releases the ones
// it has heard of: none is skipped, and each leaves once.
TEST(ServerWalks, ARelayJoiningMayReleaseEachConnectionItHearsOf) {
  ServerWithPeers s;
  std::vector<RawSocket> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(s.Connect());
  Held held;
  auto relay = std::make_shared<ReleasingRelay>(s.server, held, true);
  s.server->SetRelay(relay);
  std::vector<std::string> ids;
  for (const RawSocket& peer : peers) ids.push_back(ServerWithPeers::IdOf(peer));
  EXPECT_EQ(relay->joined, ids);
  EXPECT_TRUE(relay->Balanced());
  EXPECT_EQ(s.server->GetAllClients().Count(), 0);
}

}  // namespace
