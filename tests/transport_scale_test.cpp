// SocketX with other processes: 10,000 idle connections on one listening instance, from a child
// process, in well under 100 MB, and a connection closed here while a child runs, which the child
// does not hold open. The clients are this program in the role idle_clients.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "support/child_role.h"
#include "support/process.h"
#include "support/process_stats.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/transport_fixture.h"
#include "transport/socketx.h"

using namespace std::chrono_literals;
using tolvern::test::PumpUntil;
using tolvern::test::RawSocket;
using tolvern::test::TransportTest;
using tolvern::transport::NewSocket;
using tolvern::transport::SocketX;
namespace st = tolvern::transport::state;
namespace events = tolvern::transport::events;

namespace {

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
  if (!tolvern::test::kSanitized) {
    EXPECT_LT(growth, int64_t{100} << 20);
  }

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
