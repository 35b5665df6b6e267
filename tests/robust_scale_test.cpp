// Scale: 10,000 concurrent connections on one server endpoint. Each sends one message, which
// the server raises, and each receives one broadcast, exactly once. The peers live in a child
// process, so each side has its own descriptor limit; the test raises the limit itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/process_stats.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/server_peers.h"
#include "tolvern/tolvern.h"

using namespace tolvern;
using namespace tolvern::test;
using namespace std::chrono_literals;

namespace {

constexpr int kConnections = 10000;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The child: connects every peer, sends one frame on each, then reads the broadcast on each and
// reports how many peers got exactly the broadcast and nothing else.
[[noreturn]] void RunPeers(int port, const std::string& broadcast, int report) {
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
  if (::write(report, &connected, sizeof connected) != sizeof connected) ::_exit(2);
  try {
    for (RawSocket& peer : peers) peer.SendAll(WireFrame(1001, false, "hello"), 30s);
    for (RawSocket& peer : peers) {
      if (peer.ReceiveExactly(broadcast.size(), 60s) == broadcast && peer.TryReceive().empty())
        ++exact;
    }
  } catch (...) {
  }
  if (::write(report, &exact, sizeof exact) != sizeof exact) ::_exit(3);
  ::_exit(0);  // closes every peer at once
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
  const std::string text = "to all ten thousand";
  const std::string broadcast = WireFrame(1001, true, text);
  const int fdsBefore = OpenDescriptorCount();
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  const int64_t heapBefore = LiveHeapBytes();
  const int64_t residentBefore = ResidentBytes();
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    RunPeers(s.port, broadcast, pipeFds[1]);
  }
  ::close(pipeFds[1]);
  ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  const auto readReport = [&](int32_t& value) {
    return ::read(pipeFds[0], &value, sizeof value) == sizeof value;
  };

  ASSERT_TRUE(PumpUntil(
      [&] {
        server.RaiseMessages();
        return server.GetAllClients().Count() == kConnections && received == kConnections;
      },
      180s))
      << server.GetAllClients().Count() << " registered, " << received << " received";
  const auto accepted = std::chrono::steady_clock::now();
  int32_t connected = 0;
  ASSERT_TRUE(PumpUntil([&] { return readReport(connected); }, 30s));
  EXPECT_EQ(connected, kConnections);
  const int64_t heapPerConnection = (LiveHeapBytes() - heapBefore) / kConnections;
  const int64_t residentGrowth = ResidentBytes() - residentBefore;
  EXPECT_EQ(OpenDescriptorCount(), fdsBefore + kConnections + 1);  // and the pipe's end

  server.SendMessage(1001, text);
  const auto sent = std::chrono::steady_clock::now();
  int32_t exact = 0;
  ASSERT_TRUE(PumpUntil([&] { return readReport(exact); }, 180s));
  const auto delivered = std::chrono::steady_clock::now();
  EXPECT_EQ(exact, kConnections);

  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(pipeFds[0]);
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
  EXPECT_EQ(OpenDescriptorCount(), fdsBefore);
  std::printf(
      "%d connections: connected, registered and raised their messages in %.2f s; heap %lld "
      "bytes per connection, resident growth %.1f MiB; broadcast queued in %.3f s, all received "
      "%.2f s later\n",
      kConnections, Seconds(accepted - start), static_cast<long long>(heapPerConnection),
      residentGrowth / 1048576.0, Seconds(sent - accepted), Seconds(delivered - sent));
}

}  // namespace
