// Raising is fair across connections, over real loopback sockets: behind ten flooders at a slow
// host a bystander's calls are answered at once, and the endpoint's total pending bound stops
// the flooders, not the bystander, and loses nothing. Each test prints its figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messages/record_cost.h"
#include "server/inbound_queue.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/server_peers.h"
#include "support/traffic.h"
#include "tolvern/tolvern.h"

using namespace std::chrono_literals;
using namespace tolvern;
using namespace tolvern::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFlooders = 10;

/// A client on a thread of its own that makes `calls` calls one after another and keeps how long
/// each took to be answered.
class Caller {
 public:
  Caller(int port, int calls) {
    thread_ = std::thread([this, port, calls] {
      auto client = CClientSocket::Create();
      bool connected = false;
      client->SocketConnect = [&](int16_t code, const std::string&) { connected = code == 0; };
      client->Connect("127.0.0.1", port);
      if (PumpUntil([&] { return connected; })) {
        std::shared_ptr<CDataSet> none;
        for (int i = 0; i < calls; ++i) {
          const auto start = Clock::now();
          try {
            client->RPC(7, 30, none, i);
          } catch (const Error&) {
            break;
          }
          seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
      }
      done = true;
    });
  }
  ~Caller() { thread_.join(); }

  std::vector<double> seconds;  // read once `done`
  std::atomic<bool> done{false};

 private:
  std::thread thread_;
};

// Ten peers flood a host that spends 1 ms on each message; a bystander's calls are raised
// within a few messages of arriving, not behind the thousands waiting.
TEST(RaiseFairness, ABystandersCallsAreAnsweredAtOnceBehindTenFlooders) {
  ServerWithPeers s;
  s.server->SetMaxPendingSize(
      256 << 10);  // a backlog of hundreds of messages each, in little memory
  int64_t flooded = 0;
  s.server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>&) {
    ++flooded;
    const auto until = Clock::now() + 1ms;
    while (Clock::now() < until) {
    }
  };
  s.server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
    call->SetReturnString("ok");
    s.server->ReplyRPC(call);
  };
  const std::string frames = NumberedFrames(200000);
  std::vector<RawSocket> peers;
  std::vector<std::unique_ptr<Sender>> floods;
  for (int i = 0; i < kFlooders; ++i) peers.push_back(s.Connect());
  for (RawSocket& peer : peers) floods.push_back(std::make_unique<Sender>(peer, frames));
  // The backlog first: every flooder stops reading at its pending bound.
  ASSERT_TRUE(PumpUntil([&] { return s.server->GetStatistics().pausedConnections == kFlooders; }));
  const std::size_t backlog = mglobal::QueuedMessageCount();

  const Timer pump = EventLoop::Current().Every(1ms, [&] { s.server->RaiseMessages(); });
  Caller bystander(s.port, 3);
  ASSERT_TRUE(PumpUntil([&] { return bystander.done.load(); }, 60s));
  ASSERT_EQ(bystander.seconds.size(), 3u);
  std::printf("behind %zu waiting messages of %d flooders (%lld raised meanwhile): calls took",
              backlog, kFlooders, static_cast<long long>(flooded));
  for (const double each : bystander.seconds) std::printf(" %.0f ms", each * 1000);
  std::printf("\n");
  for (const double each : bystander.seconds) EXPECT_LT(each, 1.0);
  for (auto& flood : floods) flood->stop = true;
}

// Ten flooders at a host that does not raise stop at the endpoint's total pending bound, each
// holding its part, while a bystander still reads; once the host raises, everything arrives,
// in order, and a bystander's call is answered while the flood goes on under the bound.
TEST(RaiseFairness, TheTotalPendingBoundStopsTheFloodersNotABystanderAndLosesNothing) {
  constexpr int64_t kTotal = int64_t{4} << 20;
  constexpr int64_t kFrames = 100000;  // each flooder's: several times its part of the bound
  ServerWithPeers s;
  s.server->SetMaxTotalPendingSize(kTotal);
  std::vector<InOrder> orders(kFlooders);
  std::vector<std::string> ids;
  int64_t others = 0;
  s.server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    const auto it = std::find(ids.begin(), ids.end(), m->FromClient());
    if (it == ids.end()) {
      ++others;
      return;
    }
    orders[static_cast<std::size_t>(it - ids.begin())](m);
  };
  s.server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
    call->SetReturnString("ok");
    s.server->ReplyRPC(call);
  };
  const std::string frames = NumberedFrames(kFrames);
  std::vector<RawSocket> peers;
  std::vector<std::unique_ptr<Sender>> floods;
  for (int i = 0; i < kFlooders; ++i) {
    peers.push_back(s.Connect());
    ids.push_back(ServerWithPeers::IdOf(peers.back()));
  }
  for (RawSocket& peer : peers) floods.push_back(std::make_unique<Sender>(peer, frames));
  int64_t most = 0;
  const auto held = [&] {
    const Statistics stats = s.server->GetStatistics();
    most = std::max(most, stats.pendingBytes);
    return stats;
  };
  ASSERT_TRUE(PumpUntil([&] { return held().pausedConnections == kFlooders; }));
  EXPECT_EQ(held().maxTotalPendingSize, kTotal);

  // A bystander's message is still read, and its connection keeps reading.
  RawSocket bystander = s.Connect();
  const std::size_t before = mglobal::QueuedMessageCount();
  bystander.SendAll(WireFrame(1001, false, "still here"));
  ASSERT_TRUE(PumpUntil([&] { return mglobal::QueuedMessageCount() == before + 1; }));
  EXPECT_EQ(s.ClientOf(bystander)->GetSocketState(), socket_state::kConnected);
  for (const ConnectionStatistics& c : held().connections) {
    if (c.id == ServerWithPeers::IdOf(bystander)) {
      EXPECT_FALSE(c.readingPaused);
    }
  }

  // The host raises: the flood goes on under the bound, and a call goes through it.
  const Timer pump = EventLoop::Current().Every(1ms, [&] { s.server->RaiseMessages(); });
  Caller caller(s.port, 1);
  ASSERT_TRUE(PumpUntil(
      [&] {
        held();
        return caller.done && std::all_of(orders.begin(), orders.end(),
                                          [&](const InOrder& o) { return o.next == kFrames; });
      },
      120s));
  std::printf("%d flooders at a total pending bound of %.1f MiB: at most %.2f MiB held\n",
              kFlooders, MiB(kTotal), MiB(most));
  // Each connection may pass its part by one read (at most 16 KiB of the smallest frames).
  EXPECT_LE(most, kTotal + kFlooders * (int64_t{16} << 10) * kWorstCostPerByte);
  EXPECT_EQ(caller.seconds.size(), 1u);
  EXPECT_EQ(others, 1);
  for (const InOrder& order : orders) EXPECT_EQ(order.wrong, 0);
}

// Past the total, a bystander that sends twice in a row waits only for its own first message:
// once that is raised (in turn, within a few messages) it reads again, long before the
// flooders' backlog falls to half the bound.
TEST(RaiseFairness, ABystanderHeldAtTheTotalReadsAgainOnceItsOwnAreRaised) {
  constexpr int64_t kTotal = int64_t{4} << 20;
  ServerWithPeers s;
  s.server->SetMaxTotalPendingSize(kTotal);
  std::string bystanderId;
  std::vector<std::string> heard;  // the bystander's texts, in the order raised
  int64_t pendingAtSecond = -1;
  s.server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    if (m->FromClient() == bystanderId) {
      heard.push_back(m->Message());
      if (m->Message() == "second") pendingAtSecond = s.server->GetStatistics().pendingBytes;
      return;
    }
    const auto until = Clock::now() + 50us;  // a slow host
    while (Clock::now() < until) {
    }
  };
  const std::string frames = NumberedFrames(100000);
  std::vector<RawSocket> peers;
  std::vector<std::unique_ptr<Sender>> floods;
  for (int i = 0; i < kFlooders; ++i) peers.push_back(s.Connect());
  for (RawSocket& peer : peers) floods.push_back(std::make_unique<Sender>(peer, frames));
  ASSERT_TRUE(PumpUntil([&] { return s.server->GetStatistics().pausedConnections == kFlooders; }));

  RawSocket bystander = s.Connect();
  bystanderId = ServerWithPeers::IdOf(bystander);
  const std::size_t before = mglobal::QueuedMessageCount();
  bystander.SendAll(WireFrame(1001, false, "first"));
  ASSERT_TRUE(PumpUntil([&] { return mglobal::QueuedMessageCount() == before + 1; }));
  bystander.SendAll(WireFrame(1001, false, "second"));  // held: its first still waits
  ASSERT_TRUE(PumpUntil([&] {
    const Statistics stats = s.server->GetStatistics();
    for (const ConnectionStatistics& c : stats.connections)
      if (c.id == bystanderId) return c.readingPaused;
    return false;
  }));

  const Timer pump = EventLoop::Current().Every(1ms, [&] { s.server->RaiseMessages(); });
  ASSERT_TRUE(PumpUntil([&] { return heard.size() == 2; }, 60s));
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "second"}));
  std::printf("the bystander's second message raised with %.2f MiB pending (bound %.1f MiB)\n",
              MiB(pendingAtSecond), MiB(kTotal));
  EXPECT_GT(pendingAtSecond, kTotal / 2);
  for (auto& flood : floods) flood->stop = true;
}

}  // namespace
