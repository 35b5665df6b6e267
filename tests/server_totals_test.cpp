// The server endpoint's totals under load, over real loopback sockets: a total bound enforced
// on 10,000 connections in one pass, callers that never read their replies held under the
// outgoing total, and the 10,001st connection refused at the default limit while the others
// work. The many peers live in a child process (this program in the role many_peers), so each
// side has its own descriptor limit.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "server/server_impl.h"
#include "support/child_role.h"
#include "support/process_stats.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/recording_client.h"
#include "support/server_peers.h"
#include "tolvern/tolvern.h"

using namespace std::chrono_literals;
using namespace tolvern;
using namespace tolvern::test;

namespace {

constexpr const char* kBroadcastText = "to every admitted peer";
// The start of a frame that never ends, longer than any string keeps without memory of its own.
const std::string kPartialFrame = "<!010010" + std::string(64, 'x');

// The child: connects COUNT peers to PORT. Mode "partial": each sends the start of a frame that
// never ends. Mode "hello": each sends one message, then reads; the child reports how many got
// exactly the broadcast and how many were closed without it. Then it waits for its input to end.
int RunManyPeers(const std::vector<std::string>& args) {
  const int port = std::stoi(args.at(0));
  const int count = std::stoi(args.at(1));
  const bool partial = args.at(2) == "partial";
  std::vector<RawSocket> peers;
  try {
    peers.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) peers.push_back(RawSocket::Connect(port, 0, 30s));
    for (RawSocket& peer : peers)
      peer.SendAll(partial ? kPartialFrame : WireFrame(1001, false, "hi"), 30s);
  } catch (const std::exception& e) {
    std::cout << "failed " << e.what() << std::endl;
  }
  std::cout << "connected " << peers.size() << std::endl;
  if (!partial) {
    const std::string broadcast = WireFrame(1001, true, kBroadcastText);
    int exact = 0, closed = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (RawSocket& peer : peers) {
      std::string got;
      bool gone = false;
      while (got.size() < broadcast.size() && !gone &&
             std::chrono::steady_clock::now() < deadline) {
        got += peer.TryReceive(&gone);
        if (got.size() < broadcast.size() && !gone) net::Wait(peer.fd(), false, 100);
      }
      if (got == broadcast) ++exact;
      if (gone && got.empty()) ++closed;
    }
    std::cout << "exact " << exact << " closed " << closed << std::endl;
  }
  std::string line;
  std::getline(std::cin, line);  // until the test is done with the peers
  std::_Exit(0);
}

TOLVERN_TEST_ROLE(many_peers, RunManyPeers);

/// The number after `name ` in the child's report line, or -1 when none came in time.
int Report(Process& child, const std::string& name, std::chrono::milliseconds timeout = 120s) {
  const std::optional<std::string> line = child.WaitForLine(name + " ", timeout);
  return line ? std::stoi(line->substr(line->find(name + " ") + name.size() + 1)) : -1;
}

/// Skips the test unless this process may hold `connections` more descriptors.
#define REQUIRE_DESCRIPTORS(connections)                                                        \
  do {                                                                                          \
    const int64_t needed_ = (connections) + 256;                                                \
    const int64_t limit_ = RaiseDescriptorLimit(needed_);                                       \
    if (limit_ < needed_)                                                                       \
      GTEST_SKIP() << "the descriptor limit is " << limit_ << ", " << needed_ << " are needed"; \
  } while (0)

// 10,000 connections each hold a partial frame; the total bound lowered to 1 byte closes them
// all, in one pass that looks at each connection a bounded number of times and never nests
// through the connections it closes.
TEST(TotalBoundPass, TenThousandHeldFramesCloseInOnePassWithoutRecursion) {
  const int kConnections = ConnectionsForScale(10000);
  REQUIRE_DESCRIPTORS(kConnections);
  ServerWithPeers s;
  std::unique_ptr<Process> child =
      StartRole("many_peers", {std::to_string(s.port), std::to_string(kConnections), "partial"});
  auto holding = [&] {
    int n = 0;
    for (const ConnectionStatistics& c : s.server->GetStatistics().connections)
      if (c.heldBytes > 0) ++n;
    return n;
  };
  auto nextLook = std::chrono::steady_clock::now();
  ASSERT_TRUE(PumpUntil(
      [&] {
        if (std::chrono::steady_clock::now() < nextLook) return false;
        nextLook = std::chrono::steady_clock::now() + 100ms;
        return holding() == kConnections;
      },
      180s))
      << holding() << " of " << kConnections << " hold a partial frame";

  const detail::ServerShared& shared = *detail::ServerAccess::Of(*s.server).shared;
  const detail::ServerShared::Passes before = shared.bounds;
  s.server->SetMaxTotalBufferSize(1);
  const detail::ServerShared::Passes& after = shared.bounds;

  const Statistics stats = s.server->GetStatistics();
  EXPECT_EQ(stats.closedAtBufferBound, kConnections);
  EXPECT_EQ(stats.heldBytes, 0);
  EXPECT_EQ(stats.openConnections, 0);
  int connected = 0;
  for (const ConnectionStatistics& c : stats.connections) connected += c.connected ? 1 : 0;
  EXPECT_EQ(connected, 0);
  EXPECT_EQ(after.passes - before.passes, 1);
  // A close inside the pass enters it once more and returns at once: two levels, never more.
  EXPECT_LE(after.deepest, 2);
  // Each connection is looked at once and closed once.
  EXPECT_LE(after.steps - before.steps, 2 * static_cast<int64_t>(kConnections));
  std::printf("%d partial frames closed at a 1-byte total: %lld passes, %lld steps, depth %d\n",
              kConnections, static_cast<long long>(after.passes - before.passes),
              static_cast<long long>(after.steps - before.steps), after.deepest);
  child->CloseInput();
  EXPECT_EQ(child->Wait(60s), 0);
}

// 100 callers that never read their replies: the server's unsent bytes stay under the outgoing
// total (lowered for the test) plus one reply, the largest backlogs are closed and counted, and a
// caller that reads keeps getting answers.
TEST(TotalQueueBound, CallersThatNeverReadStayUnderTheOutgoingTotal) {
  constexpr int kCallers = 100;
  constexpr int kCallsEach = 20;
  const std::string reply(256 << 10, 'r');
  constexpr int64_t kTotal = int64_t{8} << 20;
  ServerWithPeers s;
  s.server->SetMaxTotalQueueSize(kTotal);
  int answered = 0;
  s.server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
    call->SetReturnString(call->RPCID() == 8 ? "bystander" : reply);
    s.server->ReplyRPC(call);
    ++answered;
  };
  std::vector<RawSocket> callers;
  for (int i = 0; i < kCallers; ++i) callers.push_back(RawSocket::Connect(s.port, 4096));
  ASSERT_TRUE(PumpUntil([&] { return s.server->GetAllClients().Count() == kCallers; }));
  RecordingClient bystander;
  ASSERT_TRUE(bystander.ConnectTo(s.port));

  CRPC call;
  call.SetRPCID(7);
  const std::string frame = WireFrame(1, false, call.CreateRPCStream());
  std::string calls;
  for (int i = 0; i < kCallsEach; ++i) calls += frame;
  for (RawSocket& caller : callers) caller.SendAll(calls);

  int64_t most = 0;
  ASSERT_TRUE(PumpUntil(
      [&] {
        s.server->RaiseMessages();
        most = std::max(most, s.server->GetStatistics().queuedMemory);
        return answered == kCallers * kCallsEach;
      },
      120s))
      << answered << " calls answered";
  EXPECT_LE(most, kTotal + static_cast<int64_t>(reply.size()) + (64 << 10));
  const Statistics stats = s.server->GetStatistics();
  EXPECT_GT(stats.closedAtTotalQueueBound, 0);
  EXPECT_EQ(stats.maxTotalQueueSize, kTotal);

  // The bystander reads, so its backlog is never the largest: its calls are answered.
  Timer pump = EventLoop::Current().Every(1ms, [&] { s.server->RaiseMessages(); });
  std::shared_ptr<CDataSet> none;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bystander.socket->RPC(8, 10, none), "bystander");
  std::printf(
      "%d callers that never read, %d replies of %zu KiB each: at most %.1f MiB unsent "
      "(total %.0f MiB), %lld connections closed at it\n",
      kCallers, kCallers * kCallsEach, reply.size() >> 10, most / 1048576.0, kTotal / 1048576.0,
      static_cast<long long>(stats.closedAtTotalQueueBound));
}

// At the default limit of 10,000 the 10,001st connection is accepted and closed at once, never
// registered; the 10,000 others send, are raised and each receive the broadcast.
TEST(ConnectionLimit, TheTenThousandAndFirstIsRefusedAtTheDefault) {
  if (RunningUnderWine()) GTEST_SKIP() << "Wine's server holds a descriptor per socket";
  constexpr int kLimit = 10000;
  REQUIRE_DESCRIPTORS(kLimit + 1);
  ServerWithPeers s;
  std::size_t hellos = 0;
  s.server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>&) { ++hellos; };
  std::unique_ptr<Process> child =
      StartRole("many_peers", {std::to_string(s.port), std::to_string(kLimit + 1), "hello"});
  ASSERT_TRUE(PumpUntil(
      [&] {
        s.server->RaiseMessages();
        return hellos == kLimit && s.server->GetStatistics().refusedAtLimit == 1;
      },
      180s))
      << hellos << " raised, " << s.server->GetAllClients().Count() << " registered";
  EXPECT_EQ(Report(*child, "connected"), kLimit + 1);
  EXPECT_EQ(s.server->GetAllClients().Count(), kLimit);
  EXPECT_EQ(s.accepted.size(), static_cast<std::size_t>(kLimit));
  s.server->SendMessage(1001, kBroadcastText);
  const std::optional<std::string> line = child->WaitForLine("exact ", 120s);
  ASSERT_TRUE(line) << child->Out();
  EXPECT_EQ(*line, "exact " + std::to_string(kLimit) + " closed 1");
  child->CloseInput();
  EXPECT_EQ(child->Wait(60s), 0);
}

}  // namespace
