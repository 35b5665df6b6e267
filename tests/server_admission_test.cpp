// Who a server endpoint admits, over real loopback sockets: the allowed addresses (127.0.0.2 is
// a second loopback address), the limits on connections in all and per address, and the
// descriptor limit. A refused peer is closed at once and counted, and never reaches a handler
// or the registry; the admitted ones keep working.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "server/address_list.h"
#include "support/child_role.h"
#include "support/error_matchers.h"
#include "support/ports.h"
#include "support/process_stats.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/server_peers.h"
#include "tolvern/tolvern.h"

using namespace std::chrono_literals;
using namespace tolvern;
using namespace tolvern::test;

namespace {

/// Pumps until the server has closed `peer`.
bool ClosedByServer(RawSocket& peer) {
  return PumpUntil([&] { return peer.PeerClosed(); });
}

// ---- The list of allowed addresses ------------------------------------------------------------

TEST(AllowedAddresses, ListsReadAsAddressesAndRanges) {
  struct Case {
    const char* list;
    const char* address;
    bool contained;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits of a range are ignored
      {"192.168.1.0/24, 127.0.0.2", "127.0.0.2", true},
      {"192.168.1.0/24 127.0.0.2", "192.168.1.255", true},
      {" ,192.168.1.0/24,,", "192.168.2.1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"255.255.255.255/32", "255.255.255.255", true},
      {"127.0.0.1", "localhost", false},  // a peer's address that is no IPv4 text lies nowhere
  };
  for (const Case& c : cases) {
    const detail::AddressList list = detail::AddressList::Read(c.list);
    EXPECT_EQ(list.Contains(c.address), c.contained) << c.list << " / " << c.address;
  }
  EXPECT_TRUE(detail::AddressList::Read("").Empty());
  EXPECT_TRUE(detail::AddressList::Read(" , ").Empty());
}

TEST(AllowedAddresses, ABadEntryRaises5NamingItAndTheListInForceStays) {
  ServerWithPeers s;
  s.server->SetAllowedAddresses("127.0.0.1");
  for (const char* bad : {"127.0.0.256", "10.0.0.0/33", "010.0.0.1", "10.0.0", "10.0.0.1.2",
                          "localhost", "10.0.0.0/", "10.0.0.0/8/8", "1.2.3.-4", "::1"}) {
    try {
      s.server->SetAllowedAddresses(std::string("10.0.0.0/8, ") + bad);
      ADD_FAILURE() << bad << " was taken";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), 5);
      EXPECT_NE(e.Description().find(std::string("\"") + bad + "\""), std::string::npos)
          << e.Description();
      EXPECT_NE(e.Description().find("CServerSocket.SetAllowedAddresses()"), std::string::npos)
          << e.Description();
    }
  }
  // 127.0.0.1 is still allowed (the failed lists changed nothing), 127.0.0.2 still is not.
  RawSocket admitted = s.Connect();
  RawSocket refused = RawSocket::ConnectFrom(2, s.port);
  EXPECT_TRUE(ClosedByServer(refused));
  EXPECT_EQ(s.server->GetStatistics().refusedByAddress, 1);
}

// A peer outside the list is closed before anything of it reaches the host: no SocketAccept, no
// entry in GetAllClients(), nothing it sent raised, no SocketClientClose. One inside works.
TEST(AllowedAddresses, APeerOutsideTheListNeverReachesAHandler) {
  ServerWithPeers s;
  std::vector<std::string> closes;
  s.server->SocketClientClose = [&](const std::string& id, int16_t, const std::string&) {
    closes.push_back(id);
  };
  s.server->SetAllowedAddresses("127.0.0.1/32");
  RawSocket outsider = RawSocket::ConnectFrom(2, s.port);
  outsider.SendAll(WireFrame(1001, true, "let me in"));
  EXPECT_TRUE(ClosedByServer(outsider));
  RawSocket insider = s.Connect();
  insider.SendAll(WireFrame(1001, false, "hello"));
  ASSERT_TRUE(s.RaiseUntil(1));
  PumpPending();
  s.server->RaiseMessages();
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0]->Message(), "hello");
  EXPECT_EQ(s.accepted, std::vector<std::string>{ServerWithPeers::IdOf(insider)});
  EXPECT_EQ(s.server->GetAllClients().Count(), 1);
  EXPECT_TRUE(closes.empty());
  const Statistics stats = s.server->GetStatistics();
  EXPECT_EQ(stats.refusedByAddress, 1);
  EXPECT_EQ(stats.refusedAtLimit, 0);
  EXPECT_EQ(stats.openConnections, 1);

  // An empty list admits every address again.
  s.server->SetAllowedAddresses("");
  RawSocket second = RawSocket::ConnectFrom(2, s.port);
  ASSERT_TRUE(PumpUntil([&] { return s.server->GetAllClients().Count() == 2; }));
  EXPECT_EQ(s.accepted.back().rfind("127.0.0.2:", 0), 0u) << s.accepted.back();
}

// ---- The limits on connections ----------------------------------------------------------------

// Past the limit a new connection is closed at once and counted, while the admitted ones keep
// sending and receiving; once one of them has gone there is room again.
TEST(ConnectionLimit, ThePeerPastTheLimitIsRefusedWhileTheOthersKeepWorking) {
  constexpr int kLimit = 5;
  ServerWithPeers s;
  s.server->SetMaxConnections(kLimit);
  std::vector<RawSocket> peers;
  for (int i = 0; i < kLimit; ++i) peers.push_back(s.Connect());
  RawSocket late = RawSocket::Connect(s.port);
  EXPECT_TRUE(ClosedByServer(late));
  EXPECT_EQ(s.server->GetAllClients().Count(), kLimit);
  EXPECT_EQ(s.accepted.size(), static_cast<std::size_t>(kLimit));

  for (RawSocket& peer : peers) peer.SendAll(WireFrame(1001, false, "still here"));
  ASSERT_TRUE(s.RaiseUntil(kLimit));
  s.server->SendMessage(1002, "to all");
  for (RawSocket& peer : peers)
    EXPECT_EQ(ReceiveBytes(peer, WireFrame(1002, true, "to all").size()),
              WireFrame(1002, true, "to all"));
  Statistics stats = s.server->GetStatistics();
  EXPECT_EQ(stats.refusedAtLimit, 1);
  EXPECT_EQ(stats.openConnections, kLimit);
  EXPECT_EQ(stats.maxConnections, kLimit);

  // One leaves: the next peer is admitted.
  // (its close is raised after its messages, so the host raises while it waits)
  peers.front().Close();
  ASSERT_TRUE(PumpUntil([&] {
    s.server->RaiseMessages();
    return s.server->GetStatistics().openConnections == kLimit - 1;
  }));
  RawSocket next = s.Connect();
  EXPECT_EQ(s.server->GetStatistics().refusedAtLimit, 1);
}

TEST(ConnectionLimit, ThePerAddressLimitCountsEachAddressApart) {
  ServerWithPeers s;
  s.server->SetMaxConnectionsPerAddress(2);
  RawSocket a = s.Connect();
  RawSocket b = s.Connect();
  RawSocket third = RawSocket::Connect(s.port);
  EXPECT_TRUE(ClosedByServer(third));
  RawSocket other = RawSocket::ConnectFrom(2, s.port);
  ASSERT_TRUE(PumpUntil([&] { return s.server->GetAllClients().Count() == 3; }));
  EXPECT_EQ(s.server->GetStatistics().refusedAtLimit, 1);
  // A connection the host closes makes room too.
  s.ClientOf(a)->CloseSocket();
  RawSocket again = s.Connect();
  EXPECT_EQ(s.server->GetStatistics().refusedAtLimit, 1);
}

// ---- The descriptor limit ---------------------------------------------------------------------

constexpr int kTightSpare = 8;  // descriptors the tight server has beyond what it holds at start

// The child: a server that may open only a few descriptors more. It answers every message with
// "ok" and prints its counts whenever they change.
int RunTightServer(const std::vector<std::string>&) {
  auto server = CServerSocket::Create();
  server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    server->SendMessage(1002, "ok", m->FromClient());
  };
  server->SocketClientClose = [&](const std::string&, int16_t, const std::string&) {
    server->ClearStaleClientSockets();
  };
  const int port = StartOnFreePort([&](int p) { server->Listen("127.0.0.1", p); });
  if (SetDescriptorLimit(OpenDescriptorCount() + kTightSpare) < 0) return 2;
  std::cout << "port " << port << std::endl;
  std::string last;
  Timer pump = EventLoop::Current().Every(1ms, [&] {
    server->RaiseMessages();
    const Statistics stats = server->GetStatistics();
    const std::string now = "counts open=" + std::to_string(stats.openConnections) +
                            " shed=" + std::to_string(stats.refusedForDescriptors);
    if (now != last) std::cout << now << std::endl;
    last = now;
  });
  EventLoop::Current().RunFor(60s);
  return 0;
}

TOLVERN_TEST_ROLE(tight_server, RunTightServer);

// At the descriptor limit the listener neither spins nor leaves a peer waiting without a word:
// each peer it has no descriptor for is accepted and closed at once (and counted), while the
// peers it holds are answered, and once they leave the next peer is served again.
TEST(DescriptorLimit, APeerBeyondTheLimitIsClosedNotLeftWaiting) {
  if (!DescriptorsCountable() || RunningUnderWine())
    GTEST_SKIP() << "no descriptor limit to lower on this system";
  if (kSanitized)
    GTEST_SKIP() << "the sanitizers need descriptors of their own (UBSan reads an object's memory "
                    "through a pipe), so a process at its descriptor limit trips them";
  std::unique_ptr<Process> child = StartRole("tight_server", {});
  const std::optional<std::string> line = child->WaitForLine("port ", 20s);
  ASSERT_TRUE(line) << child->Err();
  const int port = std::stoi(line->substr(5));

  constexpr int kPeers = 3 * kTightSpare;
  std::vector<RawSocket> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(RawSocket::Connect(port));
  const std::string frame = WireFrame(1001, false, "hi");
  const std::string answer = WireFrame(1002, false, "ok");
  int answered = 0, closed = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;  // for them all
  for (RawSocket& peer : peers) {
    try {
      peer.SendAll(frame);
    } catch (const std::exception&) {  // already closed and reset
    }
  }
  for (RawSocket& peer : peers) {
    std::string got;
    bool gone = false;
    while (got.size() < answer.size() && !gone && std::chrono::steady_clock::now() < deadline) {
      try {
        got += peer.TryReceive(&gone);
      } catch (const std::exception&) {
        gone = true;
      }
      if (got.size() < answer.size() && !gone) net::Wait(peer.fd(), false, 100);
    }
    if (got == answer) ++answered;
    if (gone && got.empty()) ++closed;
  }
  EXPECT_EQ(answered + closed, kPeers) << "a peer was left waiting";
  EXPECT_GT(answered, 0);
  EXPECT_GT(closed, 0);
  EXPECT_TRUE(child->WaitForLine(
      [](const std::string& l) {
        return l.rfind("counts", 0) == 0 && l.find(" shed=0") == std::string::npos;
      },
      10s));

  // The peers leave; a new one is answered.
  peers.clear();
  // (The line the child printed before any peer came reads open=0 too, with nothing shed.)
  ASSERT_TRUE(child->WaitForLine(
      [](const std::string& l) {
        return l.rfind("counts open=0 ", 0) == 0 && l.find(" shed=0") == std::string::npos;
      },
      20s))
      << child->Out() << child->Err();
  // A descriptor the server gave back may reach the system a moment later: a peer closed at
  // once then tries again, as any client would.
  bool served = false;
  for (int attempt = 0; attempt < 10 && !served; ++attempt) {
    RawSocket fresh = RawSocket::Connect(port);
    try {
      fresh.SendAll(frame);
      served = fresh.ReceiveExactly(answer.size(), 10s) == answer;
    } catch (const std::exception&) {  // closed at once
      child->WaitForLine("never printed", 100ms);
    }
  }
  EXPECT_TRUE(served) << child->Out();
  std::printf("%d peers at a server with %d spare descriptors: %d answered, %d closed at once\n",
              kPeers, kTightSpare, answered, closed);
}

}  // namespace
