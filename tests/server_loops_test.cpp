// One server on several loops, over loopback with client endpoints on the test's thread: what
// one loop's clients and host send reaches the other loops' clients (broadcasts once each, never
// the sender; targeted sends the one client), each loop answers its own calls, the listing spans
// the loops, a loop that ends leaves the others serving, and the errors of starting. Every case
// runs with each way of taking connections this system has.
#include "tolvern/server_loops.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_matchers.h"
#include "support/ports.h"
#include "support/pump.h"
#include "support/recording_client.h"
#include "tolvern/tolvern.h"
#include "transport/platform.h"

using namespace std::chrono_literals;
using namespace tolvern;
using namespace tolvern::test;

namespace {

constexpr int kLoops = 3;
constexpr int32_t kBroadcastId = 1001;
constexpr int32_t kDirectId = 1002;
constexpr int32_t kEndLoopId = 1099;  // a client's message that makes its loop's host throw

/// Each loop's host answers call 7 with its loop's number, and throws on kEndLoopId.
void HostSetup(const std::shared_ptr<CServerSocket>& server, int32_t loop) {
  CServerSocket* const s = server.get();
  server->SocketRPCReceive = [s, loop](const std::shared_ptr<CRPC>& call) {
    call->SetReturnString("loop " + std::to_string(loop));
    s->ReplyRPC(call);
  };
  server->SocketMSGReceive = [](const std::shared_ptr<CMessage>& message) {
    if (message->MessageID() == kEndLoopId) throw std::runtime_error("the host gives up");
  };
}

std::vector<LoopAccepting> Modes() {
  std::vector<LoopAccepting> modes{LoopAccepting::kOneAcceptor};
  if (transport::platform::PortSharingBalances()) modes.push_back(LoopAccepting::kSharedPort);
  return modes;
}

std::string Name(const ::testing::TestParamInfo<LoopAccepting>& info) {
  return info.param == LoopAccepting::kSharedPort ? "SharedPort" : "OneAcceptor";
}

class ServerLoopsTest : public ::testing::TestWithParam<LoopAccepting> {
 protected:
  void SetUp() override {
    port_ = StartOnFreePort([&](int p) { loops_.Start("127.0.0.1", p, &HostSetup); });
  }
  void TearDown() override {
    loops_.Stop();
    EventLoop::Current().Poll();
  }

  /// Connects clients until every running loop holds at least `each` (the system spreads
  /// connections by their addresses, so a few more may be needed), then waits until the listing
  /// holds them all. Returns each client's loop.
  std::map<RecordingClient*, int32_t> ConnectAcrossLoops(int each) {
    std::map<RecordingClient*, int32_t> where;
    for (int tries = 0; tries < 200; ++tries) {
      std::map<int32_t, int> perLoop;
      for (const LoopClient& c : WaitForListing()) ++perLoop[c.loop];
      int running = 0, full = 0;
      for (int32_t i = 0; i < loops_.Loops(); ++i) {
        if (!loops_.Running(i)) continue;
        ++running;
        if (perLoop[i] >= each) ++full;
      }
      if (full == running) break;
      clients_.push_back(std::make_unique<RecordingClient>());
      EXPECT_TRUE(clients_.back()->ConnectTo(port_));
    }
    const std::vector<LoopClient> listing = WaitForListing();
    for (const auto& client : clients_)
      for (const LoopClient& c : listing)
        if (c.id == client->socket->GetClientID()) where[client.get()] = c.loop;
    EXPECT_EQ(where.size(), clients_.size());
    return where;
  }

  /// The listing, once it holds every connected client of this test.
  std::vector<LoopClient> WaitForListing() {
    std::vector<LoopClient> listing;
    std::size_t connected = 0;
    for (const auto& client : clients_)
      if (client->connectCode == 0 && client->closes == 0) ++connected;
    PumpUntil([&] {
      listing = loops_.ListClients();
      return listing.size() == connected;
    });
    return listing;
  }

  /// Pumps until every client but `except` has `count` messages under `id`.
  bool AllReceived(int32_t id, std::size_t count, const RecordingClient* except = nullptr) {
    return PumpUntil([&] {
      for (const auto& client : clients_)
        if (client.get() != except && client->Texts(id).size() < count) return false;
      return true;
    });
  }

  ServerLoops loops_{kLoops, GetParam()};
  int port_ = 0;
  std::vector<std::unique_ptr<RecordingClient>> clients_;
};

TEST_P(ServerLoopsTest, BroadcastsReachEveryLoopsClientsOnceAndNeverTheSender) {
  const auto where = ConnectAcrossLoops(2);
  RecordingClient* const sender = clients_.front().get();
  sender->socket->SendMessage(kBroadcastId, "from a client", true);
  ASSERT_TRUE(AllReceived(kBroadcastId, 1, sender));
  // The host's own broadcast, from a loop other than the sender's.
  const int32_t other = (where.at(sender) + 1) % kLoops;
  ASSERT_TRUE(loops_.RunOn(other, [](const std::shared_ptr<CServerSocket>& server) {
    server->SendMessage(kBroadcastId, "from a host");
  }));
  ASSERT_TRUE(AllReceived(kBroadcastId, 2, sender));
  ASSERT_TRUE(PumpUntil([&] { return !sender->Texts(kBroadcastId).empty(); }));
  PumpPending();  // nothing more comes
  EXPECT_EQ(sender->Texts(kBroadcastId), std::vector<std::string>{"from a host"});
  for (const auto& client : clients_) {
    if (client.get() == sender) continue;
    EXPECT_EQ(client->Texts(kBroadcastId),
              (std::vector<std::string>{"from a client", "from a host"}));
  }
  const ServerLoopsStatistics stats = loops_.GetStatistics();
  ASSERT_EQ(stats.relays.size(), static_cast<std::size_t>(kLoops));
  int64_t out = 0, in = 0;
  for (const LoopRelayStatistics& relay : stats.relays) {
    EXPECT_TRUE(relay.running);
    EXPECT_EQ(relay.dropped, 0);
    out += relay.broadcastsOut;
    in += relay.broadcastsIn;
  }
  EXPECT_EQ(out, 2);
  EXPECT_EQ(in, 2 * (kLoops - 1));
  EXPECT_EQ(stats.total.connections.size(), clients_.size());
}

TEST_P(ServerLoopsTest, ATargetedSendReachesItsClientOnAnyLoop) {
  const auto where = ConnectAcrossLoops(1);
  for (const auto& [target, loop] : where) {
    const int32_t from = (loop + 1) % kLoops;
    const std::string id = target->socket->GetClientID();
    ASSERT_TRUE(loops_.RunOn(from, [&](const std::shared_ptr<CServerSocket>& server) {
      server->SendMessage(kDirectId, "to " + id, id);
    }));
  }
  ASSERT_TRUE(AllReceived(kDirectId, 1));
  for (const auto& client : clients_)
    EXPECT_EQ(client->Texts(kDirectId),
              std::vector<std::string>{"to " + client->socket->GetClientID()});
  // An ID no loop holds goes nowhere, and says so.
  ASSERT_TRUE(loops_.RunOn(0, [](const std::shared_ptr<CServerSocket>& server) {
    server->SendMessage(kDirectId, "lost", "10.9.9.9:1");
  }));
  EXPECT_EQ(loops_.GetStatistics().relays[0].targetsUnknown, 1);
}

TEST_P(ServerLoopsTest, EachLoopAnswersItsOwnCalls) {
  const auto where = ConnectAcrossLoops(1);
  std::set<int32_t> answered;
  for (const auto& [client, loop] : where) {
    std::shared_ptr<CDataSet> returned;
    EXPECT_EQ(client->socket->RPC(7, 10, returned, "x"), "loop " + std::to_string(loop));
    answered.insert(loop);
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kLoops));
}

TEST_P(ServerLoopsTest, ALoopThatEndsLeavesTheListingAndTheOthersGoOn) {
  const auto where = ConnectAcrossLoops(1);
  // Loop 1's host throws from a handler: that loop ends, with its exception kept.
  RecordingClient* ender = nullptr;
  for (const auto& [client, loop] : where)
    if (loop == 1) ender = client;
  ASSERT_NE(ender, nullptr);
  ender->socket->SendMessage(kEndLoopId, "stop");
  ASSERT_TRUE(PumpUntil([&] { return !loops_.Running(1); }));
  EXPECT_NE(loops_.Failure(1), nullptr);
  // Its clients are closed and leave the listing; the others' broadcasts still flow.
  ASSERT_TRUE(PumpUntil([&] {
    for (const auto& [client, loop] : where)
      if (loop == 1 && client->closes == 0) return false;
    return true;
  }));
  std::vector<LoopClient> listing;
  ASSERT_TRUE(PumpUntil([&] {
    listing = loops_.ListClients();
    return std::none_of(listing.begin(), listing.end(),
                        [](const LoopClient& c) { return c.loop == 1; });
  }));
  std::size_t alive = 0;
  RecordingClient* sender = nullptr;
  for (const auto& [client, loop] : where) {
    if (loop == 1) continue;
    ++alive;
    sender = client;
  }
  EXPECT_EQ(listing.size(), alive);
  sender->socket->SendMessage(kBroadcastId, "still here", true);
  ASSERT_TRUE(PumpUntil([&] {
    for (const auto& [client, loop] : where)
      if (loop != 1 && client != sender && client->Texts(kBroadcastId).size() != 1) return false;
    return true;
  }));
  // Stopping a loop through its handle ends it without a failure.
  ASSERT_TRUE(loops_.Handle(2).Stop());
  ASSERT_TRUE(PumpUntil([&] { return !loops_.Running(2); }));
  EXPECT_EQ(loops_.Failure(2), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Accepting, ServerLoopsTest, ::testing::ValuesIn(Modes()), Name);

TEST(ServerLoopsStart, RefusesATakenPortBadCountsAndASecondStart) {
  // Something outside the loops holds the port: the first loop finds it taken (sharing the
  // port with it would split the connections between two servers).
  auto other = CServerSocket::Create();
  const int port = StartOnFreePort([&](int p) { other->Listen("127.0.0.1", p); });
  for (const LoopAccepting mode : Modes()) {
    ServerLoops loops(2, mode);
    EXPECT_TOLVERN_ERROR(loops.Start("127.0.0.1", port, {}), errc::kAddressInUse);
    EXPECT_FALSE(loops.Running(0));
    EXPECT_FALSE(loops.Running(1));
  }
  EXPECT_TOLVERN_ERROR(ServerLoops(0), errc::kInvalidCall);
  EXPECT_TOLVERN_ERROR(ServerLoops(1025), errc::kInvalidCall);
  ServerLoops loops(2);
  const int free = StartOnFreePort([&](int p) { loops.Start("127.0.0.1", p, {}); });
  EXPECT_TOLVERN_ERROR(loops.Start("127.0.0.1", free, {}), errc::kInvalidCall);
  // A setup that throws: nothing runs, and its exception comes back.
  ServerLoops failing(2);
  EXPECT_THROW(failing.Start("127.0.0.1", PickFreePort(),
                             [](const std::shared_ptr<CServerSocket>&, int32_t loop) {
                               if (loop == 1) throw std::runtime_error("no");
                             }),
               std::runtime_error);
  EXPECT_FALSE(failing.Running(0));
}

TEST(LoopGroupJoin, RefusesWhatItCannotJoin) {
  auto group = LoopGroup::Create();
  EXPECT_TOLVERN_ERROR(group->Join(nullptr), errc::kObjectNotSet);
  auto listening = CServerSocket::Create();
  StartOnFreePort([&](int p) { listening->Listen("127.0.0.1", p); });
  EXPECT_TOLVERN_ERROR(group->Join(listening), errc::kInvalidCall);
  auto server = CServerSocket::Create();
  LoopMember member = group->Join(server);
  EXPECT_TRUE(member.Active());
  EXPECT_EQ(group->Loops(), 1);
  EXPECT_TOLVERN_ERROR(group->Join(server), errc::kInvalidCall);
  member.Leave();
  EXPECT_FALSE(member.Active());
  EXPECT_EQ(group->Loops(), 0);
  if (!transport::platform::PortSharingBalances())
    EXPECT_TOLVERN_ERROR(LoopGroup::Create(LoopAccepting::kSharedPort), errc::kInvalidCall);
}

TEST(LoopGroupJoin, TheLoopsListenOnOneAddressAndPort) {
  auto group = LoopGroup::Create(LoopAccepting::kOneAcceptor);
  auto first = CServerSocket::Create(), second = CServerSocket::Create();
  LoopMember a = group->Join(first), b = group->Join(second);
  const int port = StartOnFreePort([&](int p) { first->Listen("127.0.0.1", p); });
  EXPECT_TOLVERN_ERROR(second->Listen("127.0.0.1", port + 1 > 32767 ? port - 1 : port + 1),
                       errc::kInvalidCall);
  second->Listen("127.0.0.1", port);  // handed its connections by the first
  EXPECT_EQ(second->GetServerPort(), std::to_string(port));
}

}  // namespace
