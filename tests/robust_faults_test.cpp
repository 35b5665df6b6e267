// Faults around the endpoints: a server host that vanishes while a call waits for it (the call
// ends with its time-out, and the client connects again once a server is back), thousands of
// connections that come and go without leaving descriptors or memory behind, and peers that
// reset before the server has even accepted them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/child_role.h"
#include "support/ports.h"
#include "support/process_stats.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/recording_client.h"
#include "support/server_peers.h"
#include "tolvern/tolvern.h"
#include "transport/socketx.h"

using namespace tolvern;
using namespace tolvern::test;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kAnswered = 7;  // the server host answers this call
constexpr int32_t kVanish = 8;    // the server host vanishes on receiving this call

/// A server host in a process of its own (this program in the role vanishing_host), so that it
/// can vanish as a host does: killed (the system closes its connections) or frozen (its
/// connections stay open, nothing answers).
class ServerProcess {
 public:
  enum class Vanish { Killed, Frozen };

  /// Starts the host listening on 127.0.0.1:`port` (0: a free port of its choosing).
  ServerProcess(Vanish how, int port)
      : process_(StartRole("vanishing_host",
                           {how == Vanish::Killed ? "killed" : "frozen", std::to_string(port)})) {
    const std::optional<std::string> line = process_->WaitForLine("listening ");
    if (!line) throw std::runtime_error("the server host did not start: " + process_->Err());
    port_ = std::stoi(line->substr(line->find(' ') + 1));
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int Port() const { return port_; }
  /// True once the host has vanished the way it was told to: killed, it has ended as a killed
  /// process does; frozen, it said so and still runs.
  bool Vanished(Vanish how) {
    if (how == Vanish::Killed) return process_->Wait(5s) == kKilledExitCode;
    return process_->WaitForLine("freezing", 5s) && !process_->Wait(0ms);
  }

  /// The role: serves until call kVanish comes, then vanishes as `args[0]` says.
  static int Serve(const std::vector<std::string>& args) {
    const bool kill = args.at(0) == "killed";
    const int port = std::stoi(args.at(1));
    auto server = CServerSocket::Create();
    server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
      if (call->RPCID() == kVanish) {
        if (kill) KillThisProcess();
        std::cout << "freezing" << std::endl;
        FreezeThisProcess();
      }
      call->SetReturnString("answered");
      server->ReplyRPC(call);
    };
    int listening = port;
    try {
      if (port > 0) {
        server->Listen("127.0.0.1", port);
      } else {
        listening = StartOnFreePort([&](int p) { server->Listen("127.0.0.1", p); });
      }
    } catch (const Error& e) {
      std::cerr << e.Description() << std::endl;
      return 1;
    }
    std::cout << "listening " << listening << std::endl;
    Timer raising = EventLoop::Current().Every(1ms, [&] { server->RaiseMessages(); });
    EventLoop::Current().Run();
    return 0;
  }

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

TOLVERN_TEST_ROLE(vanishing_host, &ServerProcess::Serve);

void PrintTo(ServerProcess::Vanish how, std::ostream* os) {
  *os << (how == ServerProcess::Vanish::Killed ? "killed" : "frozen");
}

class VanishingHost : public ::testing::TestWithParam<ServerProcess::Vanish> {};

TEST_P(VanishingHost, TheWaitingCallTimesOutAndAReconnectedClientWorks) {
  const ServerProcess::Vanish how = GetParam();
  constexpr int32_t kLimit = 2;
  RecordingClient client;
  std::shared_ptr<CDataSet> returned;
  int port = 0;
  {
    ServerProcess host(how, 0);
    port = host.Port();
    ASSERT_TRUE(client.ConnectTo(port));
    EXPECT_EQ(client.socket->RPC(kAnswered, kLimit, returned), "answered");

    const auto start = std::chrono::steady_clock::now();
    try {
      client.socket->RPC(kVanish, kLimit, returned, "a", 12);
      ADD_FAILURE() << "the call returned";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), errc::kRPCTimeout) << e.Description();
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(kLimit));
    EXPECT_LT(waited, std::chrono::seconds(kLimit + 5));  // no hang past the limit
    EXPECT_TRUE(host.Vanished(how));
    if (how == ServerProcess::Vanish::Killed) {
      // The system closed the host's end: the client heard of it, its state is closed.
      EXPECT_TRUE(PumpUntil([&] { return client.closes == 1; }));
    } else {
      EXPECT_EQ(client.closes, 0);  // a frozen host's connection stays open
    }
  }  // the host is gone for good

  // A host back on the same port: the same endpoint connects again and calls.
  ServerProcess restarted(how, port);
  ASSERT_TRUE(client.ConnectTo(port));
  EXPECT_EQ(client.socket->RPC(kAnswered, kLimit, returned, "again"), "answered");
  client.socket->CloseSocket();
}

INSTANTIATE_TEST_SUITE_P(Hosts, VanishingHost,
                         ::testing::Values(ServerProcess::Vanish::Killed,
                                           ServerProcess::Vanish::Frozen),
                         [](const ::testing::TestParamInfo<ServerProcess::Vanish>& info) {
                           return info.param == ServerProcess::Vanish::Killed ? "Killed" : "Frozen";
                         });

TEST(ConnectionChurn, TenThousandConnectAndDisconnectCyclesLeaveNoDescriptorsOrMemory) {
  constexpr int kCycles = 10000, kWarmUp = 200;
  ServerWithPeers s;
  CServerSocket& server = *s.server;
  int received = 0;
  server.SocketMSGReceive = [&](const std::shared_ptr<CMessage>&) { ++received; };

  // Every way a connection ends, in turn: the client closes, the server closes, the client
  // endpoint is dropped without a close, a raw peer resets.
  const auto cycle = [&](int i) {
    const auto raise = [&] {
      return PumpUntil([&] {
        server.RaiseMessages();
        return received == i + 1;
      });
    };
    if (i % 4 == 3) {  // a raw peer that resets
      RawSocket peer = s.Connect();
      const std::shared_ptr<CClient> there = s.ClientOf(peer);
      peer.SendAll(WireFrame(1001, false, "cycle"));
      ASSERT_TRUE(raise()) << i;
      peer.Reset();
      ASSERT_TRUE(PumpUntil([&] {
        return there->GetSocketState() != transport::state::kConnected;
      })) << i;
    } else {
      auto client = std::make_unique<RecordingClient>();
      ASSERT_TRUE(client->ConnectTo(s.port)) << "cycle " << i;
      const std::string id = client->socket->GetClientID();
      ASSERT_TRUE(PumpUntil([&] { return server.GetAllClients().Contains(id); })) << i;
      const std::shared_ptr<CClient> there = server.GetAllClients().Item(id);
      client->socket->SendMessage(1001, "cycle");
      ASSERT_TRUE(raise()) << i;
      switch (i % 4) {
        case 0:
          client->socket->CloseSocket();
          break;
        case 1:
          there->CloseSocket();
          break;
        default:
          client.reset();
          break;  // dropped without a close
      }
      ASSERT_TRUE(PumpUntil([&] {
        // The server's end sees the peer go; the client hears of the server's close.
        return there->GetSocketState() != transport::state::kConnected &&
               (i % 4 != 1 || client->closes == 1);
      })) << i;
    }
    EXPECT_EQ(server.ClearStaleClientSockets(), 1);
    s.accepted.clear();
  };

  for (int i = 0; i < kWarmUp; ++i) {
    cycle(i);
    if (HasFatalFailure()) return;
  }
  PumpUntil([] { return false; }, 20ms);
  const int fds = OpenDescriptorCount();
  const int64_t heap = LiveHeapBytes();
  const int64_t resident = ResidentBytes();
  for (int i = kWarmUp; i < kCycles; ++i) {
    cycle(i);
    if (HasFatalFailure()) return;
  }
  PumpUntil([] { return false; }, 20ms);
  EXPECT_EQ(received, kCycles);
  EXPECT_EQ(server.GetAllClients().Count(), 0);
  if (DescriptorsCountable()) {
    EXPECT_EQ(OpenDescriptorCount(), fds);
  }
  const int64_t heapGrowth = LiveHeapBytes() - heap;
  std::printf("%d cycles: descriptors %d -> %d, heap growth %lld bytes, resident growth %lld KiB\n",
              kCycles, fds, OpenDescriptorCount(), static_cast<long long>(heapGrowth),
              static_cast<long long>((ResidentBytes() - resident) / 1024));
  // A leak of even a few bytes per cycle would show.
  EXPECT_LT(heapGrowth, 64 * 1024);
}

TEST(ConnectionChurn, ConnectionsResetBeforeTheyAreAcceptedAreNamedByTheirPeerAndSwept) {
  constexpr int kPeers = 1000;
  ServerWithPeers s;
  [[maybe_unused]] const int fds = OpenDescriptorCount();
  // Each peer connects and resets before the server's loop runs: the server accepts connections
  // whose peer is already gone.
  std::set<std::string> peers;
  for (int i = 0; i < kPeers; ++i) {
    RawSocket peer = RawSocket::Connect(s.port);
    peers.insert(ServerWithPeers::IdOf(peer));
    peer.Reset();
  }
#if defined(_WIN32)
  // Winsock does not hand over a connection reset while it waited to be accepted (Wine fails the
  // accept with Win32 error 59), so such a connection is never announced; the listener goes on
  // with the next one.
  RecordingClient client;
  ASSERT_TRUE(client.ConnectTo(s.port));
  ASSERT_TRUE(
      PumpUntil([&] { return s.server->GetAllClients().Contains(client.socket->GetClientID()); }));
  for (const std::string& id : s.accepted) {
    if (id != client.socket->GetClientID()) {
      EXPECT_EQ(peers.count(id), 1u) << id;
    }
  }
#else
  ASSERT_TRUE(PumpUntil([&] { return s.accepted.size() == kPeers; }, 30s)) << s.accepted.size();
  // Each was announced under its own peer's address and port, once.
  EXPECT_EQ(std::set<std::string>(s.accepted.begin(), s.accepted.end()), peers);
  EXPECT_TRUE(PumpUntil([&] {
    s.server->ClearStaleClientSockets();
    return s.server->GetAllClients().Count() == 0;
  }));
  if (DescriptorsCountable()) {
    EXPECT_EQ(OpenDescriptorCount(), fds);
  }
  // The server goes on serving.
  RecordingClient client;
  ASSERT_TRUE(client.ConnectTo(s.port));
#endif
  client.socket->SendMessage(1001, "after the resets");
  ASSERT_TRUE(s.RaiseUntil(1));
  EXPECT_EQ(s.messages[0]->FromClient(), client.socket->GetClientID());
}

}  // namespace
