// Peers that vanish without a word, over real loopback sockets: an nftables table made by the
// test drops every packet of one connection (its peer's port), as a pulled cable or a crashed
// host would, and keep-alive (its probes shortened through the endpoints' internal timing)
// finds the peer gone, with and without bytes queued for it. Needs root and nft; skipped with
// the reason otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "client/client_impl.h"
#include "server/server_impl.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/recording_client.h"
#include "support/server_peers.h"
#include "tolvern/tolvern.h"
#include "transport/wsa_errors.h"

using namespace std::chrono_literals;
using namespace tolvern;
using namespace tolvern::test;
namespace wsa = tolvern::transport::wsa;

namespace {

#if !defined(_WIN32)

// Probes after 1 s of silence, every second, three of them: a vanished peer is found within
// about 4 s (the defaults, 60 s and 10 s, take up to 90 s).
constexpr transport::KeepAliveTiming kQuick{std::chrono::seconds(1), std::chrono::seconds(1), 3};
constexpr auto kFoundWithin = 30s;  // the probes' 4 s, with room for a loaded machine

/// Why packets cannot be dropped here, or "" when they can.
std::string WhyNoDrops() {
  if (std::system("[ \"$(id -u)\" = 0 ] && command -v nft >/dev/null 2>&1") != 0)
    return "dropping packets needs root and nft (nftables)";
  return "";
}

/// While it lives, every packet to or from loopback port `port` is dropped.
class DroppedPort {
 public:
  explicit DroppedPort(int port)
      : table_("tolvern_keepalive_" + std::to_string(port) + "_" + std::to_string(std::rand())) {
    const std::string p = std::to_string(port);
    const std::string script =
        "nft add table inet " + table_ + " && nft add chain inet " + table_ +
        " input '{ type filter hook input priority -300; policy accept; }' && nft add rule inet " +
        table_ + " input iif lo tcp sport " + p + " drop && nft add rule inet " + table_ +
        " input iif lo tcp dport " + p + " drop";
    ok_ = std::system(script.c_str()) == 0;
  }
  ~DroppedPort() {
    (void)std::system(("nft delete table inet " + table_ + " 2>/dev/null").c_str());
  }
  DroppedPort(const DroppedPort&) = delete;
  DroppedPort& operator=(const DroppedPort&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string table_;
  bool ok_ = false;
};

struct Closed {
  bool seen = false;
  int16_t code = 0;
};

/// A server whose connections probe quickly, recording the first SocketClientClose.
struct ProbingServer : ServerWithPeers {
  ProbingServer() {
    detail::ServerAccess::Of(*server).shared->keepAlive = kQuick;
    server->SetKeepAlive(kQuick.idle);
    server->SocketClientClose = [this](const std::string&, int16_t code, const std::string&) {
      if (!closed.seen) closed = {true, code};
    };
  }
  Closed closed;
};

class KeepAlive : public ::testing::TestWithParam<bool> {};

// The server finds a client that vanished, idle (keep-alive probes) or with bytes waiting for it
// (the time-out for unacknowledged data), and closes it as a reset: SocketClientClose 10060.
TEST_P(KeepAlive, TheServerFindsAVanishedClient) {
  const std::string why = WhyNoDrops();
  if (!why.empty()) GTEST_SKIP() << why;
  const bool dataQueued = GetParam();
  ProbingServer s;
  RawSocket peer = s.Connect();
  const std::shared_ptr<CClient> client = s.ClientOf(peer);
  DroppedPort drop(peer.LocalPort());
  ASSERT_TRUE(drop.ok()) << "nft could not add the drop rule";
  if (dataQueued) client->SendMessage(std::string(256 << 10, 'd'));  // never acknowledged
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil([&] { return s.closed.seen; }, kFoundWithin)) << "not found";
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(s.closed.code == wsa::kTimedOut || s.closed.code == wsa::kConnectionReset)
      << s.closed.code;
  EXPECT_NE(client->GetSocketState(), socket_state::kConnected);
  EXPECT_EQ(s.server->GetStatistics().foundDead, s.closed.code == wsa::kTimedOut ? 1 : 0);
  std::printf("a vanished client %s found after %.1f s (code %d)\n",
              dataQueued ? "with bytes queued for it" : "that was idle", seconds, s.closed.code);
}

// A client endpoint finds a server that vanished, and raises SocketClose as for a reset.
TEST_P(KeepAlive, TheClientFindsAVanishedServer) {
  const std::string why = WhyNoDrops();
  if (!why.empty()) GTEST_SKIP() << why;
  const bool dataQueued = GetParam();
  ServerWithPeers s;
  RecordingClient c;
  detail::ClientAccess::Of(*c.socket).keepAlive_ = kQuick;
  c.socket->SetKeepAlive(kQuick.idle);
  ASSERT_TRUE(c.ConnectTo(s.port));
  ASSERT_TRUE(PumpUntil([&] { return s.server->GetAllClients().Count() == 1; }));
  const std::string local = c.socket->GetClientID();
  DroppedPort drop(std::stoi(local.substr(local.find(':') + 1)) & 0xFFFF);
  ASSERT_TRUE(drop.ok()) << "nft could not add the drop rule";
  if (dataQueued) c.socket->SendMessage(1001, std::string(256 << 10, 'd'));
  ASSERT_TRUE(PumpUntil([&] { return c.closes > 0; }, kFoundWithin)) << "not found";
  EXPECT_TRUE(c.closeCode == wsa::kTimedOut || c.closeCode == wsa::kConnectionReset) << c.closeCode;
  EXPECT_EQ(c.socket->GetStatistics().foundDead, c.closeCode == wsa::kTimedOut ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, KeepAlive, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("WithDataQueued") : std::string("Idle");
                         });

#endif  // !_WIN32

// Keep-alive is on by default, at 60 s, and 0 turns it off (on both endpoints).
TEST(KeepAliveSetting, OnByDefaultAndOffAtZero) {
  ServerWithPeers s;
  RawSocket peer = s.Connect();
  const transport::SocketX& accepted = *detail::ServerAccess::Of(*s.ClientOf(peer)).objClientSocket;
  EXPECT_TRUE(accepted.KeepAlive());
  EXPECT_EQ(accepted.KeepAliveTimes().idle, std::chrono::seconds(60));
  EXPECT_EQ(accepted.KeepAliveTimes().interval, std::chrono::seconds(10));
  EXPECT_EQ(accepted.KeepAliveTimes().probes, 3);
  RecordingClient c;
  ASSERT_TRUE(c.ConnectTo(s.port));
  const transport::SocketX& own = *detail::ClientAccess::Of(*c.socket).socket_;
  EXPECT_TRUE(own.KeepAlive());
  c.socket->SetKeepAlive(std::chrono::seconds(0));
  EXPECT_FALSE(own.KeepAlive());
}

}  // namespace
