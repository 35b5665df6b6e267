// Scale: 10,000 concurrent connections on one server endpoint. Each sends one message, which
// the server raises, and each receives one broadcast, exactly once. The peers live in a child
// process (this program in the role scale_peers), so each side has its own descriptor limit; the
// test raises the limit itself.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "support/child_role.h"
#include "support/process_stats.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/server_peers.h"
#include "tolvern/tolvern.h"

using namespace tolvern;
using namespace tolvern::test;
using namespace std::chrono_literals;

namespace {

// Ten thousand; fewer under Wine (see ConnectionsForScale).
const int kConnections = ConnectionsForScale(10000);
constexpr const char* kBroadcastText = "to all ten thousand";

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The child: connects every peer to the port it is given, sends one frame on each, then reads the
// broadcast on each and reports how many peers got exactly the broadcast and nothing else.
int RunPeers(const std::vector<std::string>& args) {
  const int port = std::stoi(args.at(0));
  const std::string broadcast = WireFrame(1001, true, kBroadcastText);
  int32_t connected = 0, exact = 0;
  std::vector<RawSocket> peers;
  try {
    peers.reserve(kConnections);
    for (int i = 0; i < kConnections; ++i) {
      peers.push_back(RawSocket::Connect(port, 0, 30s));
      ++connected;
    }
  } catch (...) {
  }
  std::cout << "connected " << connected << std::endl;
  try {
    for (RawSocket& peer : peers) peer.SendAll(WireFrame(1001, false, "hello"), 30s);
    for (RawSocket& peer : peers) {
      if (peer.ReceiveExactly(broadcast.size(), 60s) == broadcast && peer.TryReceive().empty())
        ++exact;
    }
  } catch (...) {
  }
  std::cout << "exact " << exact << std::endl;
  std::_Exit(0);  // closes every peer at once
}

TOLVERN_TEST_ROLE(scale_peers, RunPeers);

/// The number after `name ` in the child's report line, or -1 when none came in time.
int Report(Process& child, const std::string& name, std::chrono::milliseconds timeout) {
  const std::optional<std::string> line = child.WaitForLine(name + " ", timeout);
  return line ? std::stoi(line->substr(name.size() + 1)) : -1;
}

TEST(Scale, TenThousandConcurrentConnectionsEachSendAndReceiveOnce) {
  const int64_t needed = kConnections + 256;
  const int64_t limit = RaiseDescriptorLimit(needed);
  if (limit < needed)
    GTEST_SKIP() << "the descriptor limit is " << limit << ", " << needed << " are needed";

  ServerWithPeers s;
  CServerSocket& server = *s.server;
  std::size_t received = 0;
  server.SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    if (m->Message() == "hello") ++received;
  };
  const int fdsBefore = OpenDescriptorCount();
  const int64_t heapBefore = LiveHeapBytes();
  const int64_t residentBefore = ResidentBytes();
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<Process> child = StartRole("scale_peers", {std::to_string(s.port)});
  // The child's pipes; the server accepts nothing until the loop runs.
  const int fdsWithChild = OpenDescriptorCount();

  ASSERT_TRUE(PumpUntil(
      [&] {
        server.RaiseMessages();
        return server.GetAllClients().Count() == kConnections &&
               received == static_cast<std::size_t>(kConnections);
      },
      180s))
      << server.GetAllClients().Count() << " registered, " << received << " received";
  const auto accepted = std::chrono::steady_clock::now();
  EXPECT_EQ(Report(*child, "connected", 30s), kConnections);
  const int64_t heapPerConnection = (LiveHeapBytes() - heapBefore) / kConnections;
  const int64_t residentGrowth = ResidentBytes() - residentBefore;
  if (DescriptorsCountable()) {
    EXPECT_EQ(OpenDescriptorCount(), fdsWithChild + kConnections);
  }

  server.SendMessage(1001, kBroadcastText);
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(Report(*child, "exact", 180s), kConnections);
  const auto delivered = std::chrono::steady_clock::now();

  EXPECT_EQ(child->Wait(60s), 0) << child->Err();
  child.reset();
  // The peers went together: every connection notices, gives its socket back and is swept.
  // A sweep looks at every connection: sweep now and then, not on every event.
  auto nextSweep = std::chrono::steady_clock::now();
  EXPECT_TRUE(PumpUntil(
      [&] {
        if (std::chrono::steady_clock::now() < nextSweep) return false;
        server.ClearStaleClientSockets();
        nextSweep = std::chrono::steady_clock::now() + 50ms;
        return server.GetAllClients().Count() == 0;
      },
      120s));
  if (DescriptorsCountable()) {
    EXPECT_EQ(OpenDescriptorCount(), fdsBefore);
  }
  std::printf(
      "%d connections: connected, registered and raised their messages in %.2f s; heap %lld "
      "bytes per connection, resident growth %.1f MiB; broadcast queued in %.3f s, all received "
      "%.2f s later\n",
      kConnections, Seconds(accepted - start), static_cast<long long>(heapPerConnection),
      residentGrowth / 1048576.0, Seconds(sent - accepted), Seconds(delivered - sent));
}

}  // namespace
