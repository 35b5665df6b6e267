// A server on several loops joined to other hubs through Redis: the cluster relay on one loop's
// endpoint makes the whole group one hub. Broadcasts cross both ways once to each client, never
// back to their sender; a targeted send from another hub reaches a client of any loop; the
// group's clients of every loop are announced under its one hub.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/cluster_support.h"
#include "support/ports.h"
#include "support/pump.h"
#include "support/recording_client.h"
#include "support/redis_server.h"
#include "tolvern/cluster.h"
#include "tolvern/tolvern.h"

using namespace std::chrono_literals;
using namespace tolvern;
using namespace tolvern::test;
using tolvern::cluster::ClusterRelay;
using tolvern::cluster::HubOptions;

namespace {

constexpr int kLoops = 2;
constexpr int32_t kId = 1001;

HubOptions Quick() {
  HubOptions options;
  options.expiry = 60s;
  options.link.backoffMin = 20ms;
  options.link.backoffMax = 200ms;
  return options;
}

class ClusterLoopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TOLVERN_REQUIRE_REDIS();
    redis_ = std::make_unique<RedisServer>();
    const std::string url = redis_->Url();
    // Hub "b": one endpoint on this thread.
    portB_ = StartOnFreePort([&](int p) { b_->Listen("127.0.0.1", p); });
    b_->SocketMSGQueued = [this] { b_->RaiseMessages(); };
    relayB_ = std::make_unique<ClusterRelay>(b_, url, "chat", "b", Quick());
    // Hub "a": two loops, joined to the cluster through loop 0's endpoint.
    port_ = StartOnFreePort([&](int p) {
      loops_.Start(
          "127.0.0.1", p,
          [this, url](const std::shared_ptr<CServerSocket>& server, int32_t loop) {
            if (loop == 0)
              relayA_ = std::make_unique<ClusterRelay>(server, url, "chat", "a", Quick());
          },
          [this](const std::shared_ptr<CServerSocket>&, int32_t loop) {
            if (loop == 0) relayA_.reset();
          });
    });
    ASSERT_TRUE(PumpUntil([&] { return relayB_->Up() && RelayAUp(); }, 15s));
  }
  void TearDown() override {
    loops_.Stop();
    for (auto& client : clients_) client.reset();
    relayB_.reset();
    EventLoop::Current().Poll();
  }

  bool RelayAUp() {
    bool up = false;
    loops_.RunOn(0, [&](const std::shared_ptr<CServerSocket>&) { up = relayA_ && relayA_->Up(); });
    return up;
  }

  /// Clients of hub a until each loop holds one, and one of hub b; the first of loop 1 and of
  /// hub b are returned through the arguments.
  void ConnectClients(RecordingClient*& onLoop1, RecordingClient*& onB) {
    clients_.push_back(std::make_unique<RecordingClient>());
    ASSERT_TRUE(clients_.back()->ConnectTo(portB_));
    onB = clients_.back().get();
    onLoop1 = nullptr;
    bool loop0 = false;
    for (int tries = 0; tries < 100 && !(loop0 && onLoop1); ++tries) {
      clients_.push_back(std::make_unique<RecordingClient>());
      RecordingClient* client = clients_.back().get();
      ASSERT_TRUE(client->ConnectTo(port_));
      std::vector<LoopClient> listing;
      ASSERT_TRUE(PumpUntil([&] {
        listing = loops_.ListClients();
        return listing.size() == clients_.size() - 1;
      }));
      for (const LoopClient& c : listing) {
        if (c.id != client->socket->GetClientID()) continue;
        if (c.loop == 0) loop0 = true;
        if (c.loop == 1 && !onLoop1) onLoop1 = client;
      }
    }
    ASSERT_TRUE(loop0 && onLoop1);
  }

  /// Pumps until every client of hub a but `except` holds `count` messages of kId.
  bool AllReceived(std::size_t count, const RecordingClient* except) {
    return PumpUntil(
        [&] {
          for (std::size_t i = 1; i < clients_.size(); ++i)  // clients_[0] is hub b's
            if (clients_[i].get() != except && clients_[i]->Texts(kId).size() < count) return false;
          return true;
        },
        15s);
  }

  std::unique_ptr<RedisServer> redis_;
  std::shared_ptr<CServerSocket> b_ = CServerSocket::Create();
  int portB_ = 0;
  std::unique_ptr<ClusterRelay> relayB_;
  ServerLoops loops_{kLoops};
  int port_ = 0;
  std::unique_ptr<ClusterRelay> relayA_;  // loop 0's thread only
  std::vector<std::unique_ptr<RecordingClient>> clients_;
};

TEST_F(ClusterLoopsTest, BroadcastsCrossOnceBothWaysAndTargetsReachAnyLoop) {
  RecordingClient* onLoop1 = nullptr;
  RecordingClient* onB = nullptr;
  ASSERT_NO_FATAL_FAILURE(ConnectClients(onLoop1, onB));

  // From hub b to both loops' clients; from loop 1 (no relay of its own) to hub b and loop 0.
  onB->socket->SendMessage(kId, "from b", true);
  ASSERT_TRUE(AllReceived(1, nullptr));
  onLoop1->socket->SendMessage(kId, "from loop 1", true);
  ASSERT_TRUE(AllReceived(2, onLoop1));
  ASSERT_TRUE(PumpUntil([&] { return onB->Texts(kId).size() == 1; }, 15s));
  PumpUntil([] { return false; }, 200ms);  // nothing doubled arrives late
  EXPECT_EQ(onB->Texts(kId), std::vector<std::string>{"from loop 1"});
  EXPECT_EQ(onLoop1->Texts(kId), std::vector<std::string>{"from b"});
  for (const auto& client : clients_) {
    if (client.get() == onB || client.get() == onLoop1) continue;
    EXPECT_EQ(client->Texts(kId), (std::vector<std::string>{"from b", "from loop 1"}));
  }

  // Hub b's host sends to the client on loop 1, which hub a announced as its own.
  const std::string target = onLoop1->socket->GetClientID();
  ASSERT_TRUE(PumpUntil([&] { return !relayB_->GetHub().HubsOf(target).empty(); }, 15s));
  EXPECT_EQ(relayB_->GetHub().HubsOf(target), std::vector<std::string>{"a"});
  b_->SendMessage(kId + 1, "to loop 1", target);
  ASSERT_TRUE(PumpUntil([&] { return onLoop1->Texts(kId + 1).size() == 1; }, 15s));
  EXPECT_EQ(onLoop1->Texts(kId + 1), std::vector<std::string>{"to loop 1"});
}

}  // namespace
