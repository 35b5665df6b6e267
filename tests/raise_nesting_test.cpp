// Raises nested inside handlers that run the loop stay within their bound, whatever peers send:
// a host whose handlers make calls (the waits run the loop, which raises the next arrival inside
// them) runs on a thread with a 1 MiB stack, against peers that keep the nesting going, for a
// few seconds without a crash. TOLVERN_NESTING_SECONDS sets how long each attack runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "support/ports.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/server_peers.h"
#include "support/stack_thread.h"
#include "tolvern/client_socket.h"
#include "tolvern/event_loop.h"
#include "tolvern/server_socket.h"

using namespace tolvern;
using namespace tolvern::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kStack = std::size_t{1} << 20;
constexpr int kBound = 16;  // the raises nested at most on one thread

std::chrono::seconds AttackTime() {
  const char* set = std::getenv("TOLVERN_NESTING_SECONDS");
  const int seconds = set ? std::atoi(set) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 3);
}

/// How deep a handler's runs nest inside one another.
struct Depth {
  int now = 0;
  int deepest = 0;
  int64_t raised = 0;
  struct Level {
    explicit Level(Depth& d) : depth(d) {
      ++depth.raised;
      depth.deepest = std::max(depth.deepest, ++depth.now);
    }
    ~Level() { --depth.now; }
    Depth& depth;
  };
};

/// A server on a thread of its own that answers every call request with one plain message to
/// the caller, never with the reply.
class MessageForEachCall {
 public:
  MessageForEachCall() {
    std::promise<int> listening;
    thread_ = std::thread([this, &listening] {
      auto server = CServerSocket::Create();
      server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
        server->SendMessage(1001, "again", call->RPCSender());
      };
      server->SocketMSGQueued = [&] { server->RaiseMessages(); };
      try {
        listening.set_value(StartOnFreePort([&](int p) { server->Listen("127.0.0.1", p); }));
      } catch (...) {
        listening.set_exception(std::current_exception());
        return;
      }
      while (!stop_) EventLoop::Current().RunOne(10ms);
    });
    port = listening.get_future().get();
  }
  ~MessageForEachCall() {
    stop_ = true;
    thread_.join();
  }
  int port = 0;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A client host whose message handler makes a call, against a server that answers each call
// with a message: each message arrives inside the wait of the call before it.
TEST(RaiseNesting, AClientWhoseHandlerCallsAServerThatAnswersEveryCallWithAMessage) {
  MessageForEachCall hostile;
  Depth depth;
  bool connected = false;
  const bool ran = RunOnStack(kStack, [&] {
    auto client = CClientSocket::Create();
    const Clock::time_point end = Clock::now() + AttackTime();
    std::shared_ptr<CDataSet> none;
    const auto call = [&] {
      try {
        client->RPC(7, 1, none);
      } catch (const Error&) {  // no reply comes: each call runs into its limit
      }
    };
    client->SocketMSGReceive = [&](const std::shared_ptr<CMessage>&) {
      const Depth::Level level(depth);
      if (Clock::now() < end) call();
    };
    client->SocketConnect = [&](int16_t code, const std::string&) { connected = code == 0; };
    client->Connect("127.0.0.1", hostile.port);
    if (!PumpUntil([&] { return connected; })) return;
    while (Clock::now() < end) call();
    PumpUntil([&] { return depth.now == 0 && client->GetStatistics().pendingBytes == 0; }, 5s);
  });
  ASSERT_TRUE(ran);
  ASSERT_TRUE(connected);
  std::printf("%lld messages raised, nested %d deep at most\n",
              static_cast<long long>(depth.raised), depth.deepest);
  EXPECT_EQ(depth.deepest, kBound);  // the attack reached the bound and went no further
  EXPECT_GT(depth.raised, kBound);   // what came beyond it was raised once the waits unwound
}

// A server host that serves and calls on one thread, its pump timer raising inside each wait:
// a peer that sends its next message as soon as the last one is raised has each raised inside
// the wait of the call its predecessor's handler made.
TEST(RaiseNesting, AServerHostThatCallsFromItsHandlersWhileItsTimerRaises) {
  std::atomic<int> port{0};
  std::atomic<int64_t> raised{0};
  std::atomic<bool> done{false};
  std::thread peer([&] {
    while (port == 0 && !done) std::this_thread::yield();
    if (done) return;
    RawSocket socket = RawSocket::Connect(port);
    const std::string frame = WireFrame(1001, false, "next");
    for (int64_t sent = 0; !done;) {
      if (sent > raised) {
        std::this_thread::yield();
        continue;
      }
      socket.SendAll(frame);
      ++sent;
    }
  });
  Depth depth;
  const bool ran = RunOnStack(kStack, [&] {
    auto server = CServerSocket::Create();
    auto client = CClientSocket::Create();
    const Clock::time_point end = Clock::now() + AttackTime();
    std::shared_ptr<CDataSet> none;
    server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>&) {
      const Depth::Level level(depth);
      ++raised;
      if (Clock::now() >= end) return;
      try {
        client->RPC(7, 1, none);  // the host's own call, which nobody answers
      } catch (const Error&) {
      }
    };
    const int listening = StartOnFreePort([&](int p) { server->Listen("127.0.0.1", p); });
    bool connected = false;
    client->SocketConnect = [&](int16_t code, const std::string&) { connected = code == 0; };
    client->Connect("127.0.0.1", listening);
    if (!PumpUntil([&] { return connected; })) return;
    const Timer pump = EventLoop::Current().Every(1ms, [&] { server->RaiseMessages(); });
    port = listening;
    PumpUntil([&] { return Clock::now() >= end; }, AttackTime() + 5s);
  });
  done = true;
  peer.join();
  ASSERT_TRUE(ran);
  std::printf("%lld messages raised, nested %d deep at most\n",
              static_cast<long long>(depth.raised), depth.deepest);
  EXPECT_EQ(depth.deepest, kBound);
  EXPECT_GT(depth.raised, kBound);
}

}  // namespace
