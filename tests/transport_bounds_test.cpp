// SocketX and memory over real loopback sockets: one shared frame for many connections, the
// outgoing bound on the backlog, closes that hand the queued bytes over in the background, a
// connection paused by not reading, and the traffic counters.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/error_matchers.h"
#include "support/ports.h"
#include "support/process_stats.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/traffic.h"
#include "tolvern/event_loop.h"
#include "transport/socketx.h"
#include "transport/wsa_errors.h"

using namespace std::chrono_literals;
using tolvern::Error;
using tolvern::EventLoop;
using tolvern::test::DescriptorsCountable;
using tolvern::test::kSanitized;
using tolvern::test::LiveHeapBytes;
using tolvern::test::OpenDescriptorCount;
using tolvern::test::Pattern;
using tolvern::test::PumpPending;
using tolvern::test::PumpUntil;
using tolvern::test::RawListener;
using tolvern::test::RawSocket;
using tolvern::test::StartOnFreePort;
using tolvern::transport::NewSocket;
using tolvern::transport::SocketX;
namespace st = tolvern::transport::state;
namespace wsa = tolvern::transport::wsa;
using Clock = std::chrono::steady_clock;
using Frame = std::shared_ptr<const std::string>;

namespace {

/// Reads what arrives at `peer` into `into` while pumping, until it holds `size` bytes.
bool ReceivePumping(RawSocket& peer, std::string& into, std::size_t size,
                    std::chrono::milliseconds timeout = 60s) {
  return PumpUntil(
      [&] {
        into += peer.TryReceive();
        return into.size() >= size;
      },
      timeout);
}

/// Pumps until the peer reads the end of the stream (or a reset).
bool PeerSeesClose(RawSocket& peer, std::chrono::milliseconds timeout = 10s) {
  return PumpUntil([&] { return peer.PeerClosed(); }, timeout);
}

/// An instance connected out to a raw peer the test plays.
struct Outgoing {
  RawListener listener = RawListener::Open();
  std::unique_ptr<SocketX> socket = NewSocket();
  RawSocket peer;

  Outgoing() {
    socket->NoDelay(true);
    socket->Create();
    socket->ConnectTo("127.0.0.1", static_cast<int16_t>(listener.Port()));
    EXPECT_TRUE(PumpUntil([&] { return socket->State() == st::kConnected; }));
    peer = listener.Accept();
  }
};

/// A listening instance whose accepted connections are kept in `accepted`, in order.
class Accepting {
 public:
  /// `sendBuffer` > 0 makes the accepted connections' kernel send buffers that small.
  explicit Accepting(int32_t sendBuffer = 0) {
    port_ = StartOnFreePort([&](int p) {
      listener_ = NewSocket();
      listener_->LocalAddress("127.0.0.1");
      listener_->LocalPort(static_cast<int16_t>(p));
      if (sendBuffer > 0) listener_->SendBufferSize(sendBuffer);
      listener_->Create();
      listener_->Bind();
      listener_->Listen();
    });
    listener_->Accept = [this](int32_t handle, int16_t) {
      auto s = NewSocket();
      s->NoDelay(true);
      s->AttachHandle(handle);
      accepted.push_back(std::move(s));
    };
  }
  /// A raw peer (with a small receive buffer when `receiveBuffer` > 0) and its accepted end.
  RawSocket Connect(int receiveBuffer = 0) {
    const std::size_t before = accepted.size();
    RawSocket peer = RawSocket::Connect(port_, receiveBuffer);
    EXPECT_TRUE(PumpUntil([&] { return accepted.size() > before; }));
    return peer;
  }

  int Port() const { return port_; }

  std::vector<std::unique_ptr<SocketX>> accepted;

 private:
  std::unique_ptr<SocketX> listener_;
  int port_ = 0;
};

// ---- Shared frames -------------------------------------------------------------------------

// One frame written to many connections is held once: the heap grows by about the frame, not by
// the frame per connection, while each connection's queue counts what it still owes. Every peer
// then gets every byte, and the frame is freed once the last connection has handed it over.
TEST(SharedFrames, OneFrameForManyConnectionsIsHeldOnceAndArrivesWholeAtEach) {
  const std::size_t kSize = (kSanitized ? 2u : 8u) << 20;
  constexpr int kConnections = 100;
  Accepting server(/*sendBuffer=*/4096);  // the system takes little of what is queued
  std::vector<RawSocket> peers;
  for (int i = 0; i < kConnections; ++i) peers.push_back(server.Connect());
  ASSERT_EQ(server.accepted.size(), static_cast<std::size_t>(kConnections));
  std::vector<int> sends(kConnections, 0);
  for (int i = 0; i < kConnections; ++i)
    server.accepted[i]->Send = [&sends, i](int16_t code) { sends[i] += code == 0; };

  const int64_t before = LiveHeapBytes();
  Frame frame = std::make_shared<const std::string>(Pattern(kSize));
  const std::weak_ptr<const std::string> watch = frame;
  for (auto& s : server.accepted) s->WriteShared(frame, 0, kSize);
  frame.reset();  // the queues hold the only references now
  PumpPending();  // each connection hands the system what it takes
  const int64_t growth = LiveHeapBytes() - before;
  int64_t owed = 0;
  for (auto& s : server.accepted) {
    const tolvern::transport::TrafficCounts t = s->Traffic();
    EXPECT_EQ(t.queued + t.sent, static_cast<int64_t>(kSize));
    EXPECT_GT(t.queued, 0) << "the peers do not read yet";
    owed += t.queued;
  }
  std::printf("%d connections owe %.1f MiB of one %.1f MiB frame; heap growth %.1f MiB\n",
              kConnections, owed / 1048576.0, kSize / 1048576.0, growth / 1048576.0);
  EXPECT_GT(owed, static_cast<int64_t>(kSize) * kConnections / 2);
  EXPECT_LT(growth, static_cast<int64_t>(kSize) + (4 << 20));

  // The peers read (with room in the system now, so that it goes fast): each gets the frame
  // exactly, compared as it arrives.
  for (auto& s : server.accepted) s->SendBufferSize(1 << 20);
  std::vector<std::size_t> got(kConnections, 0);
  std::size_t wrong = 0;
  {
    const Frame expected = watch.lock();
    ASSERT_TRUE(expected);
    ASSERT_TRUE(PumpUntil(
        [&] {
          PumpPending();  // every connection's turn, not one event per look at the peers
          bool all = true;
          for (int i = 0; i < kConnections; ++i) {
            const std::string chunk = peers[i].TryReceive();
            if (got[i] + chunk.size() > kSize ||
                expected->compare(got[i], chunk.size(), chunk) != 0) {
              ++wrong;
            }
            got[i] += chunk.size();
            all = all && got[i] >= kSize;
          }
          return all;
        },
        120s));
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_TRUE(PumpUntil([&] {
    for (int n : sends)
      if (n != 1) return false;
    return true;
  }));
  EXPECT_TRUE(watch.expired()) << "the frame outlived its last send";
  for (auto& s : server.accepted) EXPECT_EQ(s->Traffic().queued, 0);
}

// Shared slices keep their place among the other writes; short ones are copied, slices that
// continue each other join, a slice is clipped at the frame's end; bad arguments fail 10014.
TEST(SharedFrames, SlicesKeepTheirPlaceAmongOtherWrites) {
  Outgoing out;
  const Frame frame = std::make_shared<const std::string>(Pattern(300 * 1000, 3));
  const std::weak_ptr<const std::string> watch = frame;
  std::string expected;
  auto shared = [&](std::size_t offset, std::size_t length) {
    out.socket->WriteShared(frame, offset, length);
    expected += frame->substr(offset, length);
  };
  out.socket->Write("head|");
  expected += "head|";
  shared(0, 10);          // short: copied beside the head
  shared(10, 100000);     // long: referenced
  shared(100010, 50000);  // continues the slice before
  shared(7, 20000);       // another slice of the same frame, not continuing
  const std::string_view parts[] = {"|parts", "|joined|"};
  out.socket->WriteParts(parts, std::size(parts));
  expected += "|parts|joined|";
  shared(250000, std::numeric_limits<std::size_t>::max());  // clipped at the end
  shared(frame->size(), 5);                                 // nothing
  out.socket->Write("|tail");
  expected += "|tail";

  EXPECT_TOLVERN_ERROR(out.socket->WriteShared(nullptr, 0, 1), wsa::kBadAddress);
  EXPECT_TOLVERN_ERROR(out.socket->WriteShared(frame, frame->size() + 1, 1), wsa::kBadAddress);
  EXPECT_EQ(out.socket->Traffic().queued, static_cast<int64_t>(expected.size()));

  std::string arrived;
  ASSERT_TRUE(ReceivePumping(out.peer, arrived, expected.size()));
  EXPECT_TRUE(arrived == expected);
  EXPECT_EQ(out.socket->Traffic().sent, static_cast<int64_t>(expected.size()));
  EXPECT_EQ(watch.use_count(), 1) << "the sent slices still hold the frame";

  auto idle = NewSocket();
  EXPECT_TOLVERN_ERROR(idle->WriteShared(frame, 0, 1), wsa::kNotConnected);
}

// ---- The outgoing bound ----------------------------------------------------------------------

// The bound limits the backlog already queued, not the write being added: a write far larger
// than the bound is taken and arrives; only a write that finds the backlog past the bound (the
// peer does not take it) aborts the connection, queuing nothing.
TEST(OutgoingBound, LimitsTheBacklogNotTheWrite) {
  constexpr int64_t kBound = 1 << 20;
  const std::string big = Pattern(4 << 20, 5);
  {
    SCOPED_TRACE("a peer that reads");
    Accepting server;
    RawSocket peer = server.Connect();
    SocketX& s = *server.accepted.back();
    s.MaxQueueSize(kBound);
    ASSERT_NO_THROW(s.Write(big));
    std::string arrived;
    ASSERT_TRUE(ReceivePumping(peer, arrived, big.size()));
    ASSERT_NO_THROW(s.WriteShared(std::make_shared<const std::string>(big), 0, big.size()));
    ASSERT_TRUE(ReceivePumping(peer, arrived, 2 * big.size()));
    EXPECT_TRUE(arrived == big + big);
    EXPECT_EQ(s.State(), st::kConnected);
  }
  Accepting server(/*sendBuffer=*/4096);  // the system takes little of what is queued
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "a peer that stops reading, shared frames" : "a peer that stops reading");
    RawSocket peer = server.Connect(/*receiveBuffer=*/4096);
    SocketX& s = *server.accepted.back();
    s.MaxQueueSize(kBound);
    std::vector<int16_t> closes;
    s.Close = [&](int16_t code) { closes.push_back(code); };
    auto write = [&](const std::string& text) {
      if (shared) {
        s.WriteShared(std::make_shared<const std::string>(text), 0, text.size());
      } else {
        s.Write(text);
      }
    };
    ASSERT_NO_THROW(write(big));  // the backlog was empty
    PumpPending();
    ASSERT_GT(s.Traffic().queued, kBound) << "the system took more than this test expects";
    EXPECT_TOLVERN_ERROR(write("one more"), wsa::kConnectionAborted);
    EXPECT_EQ(s.State(), st::kClosed);
    EXPECT_EQ(s.Traffic().queued, 0);
    EXPECT_TRUE(closes.empty()) << "not inside the write";
    ASSERT_TRUE(PumpUntil([&] { return !closes.empty(); }));
    EXPECT_EQ(closes, std::vector<int16_t>{wsa::kConnectionAborted});
    EXPECT_TRUE(PeerSeesClose(peer));
  }
}

// ---- Graceful close --------------------------------------------------------------------------

// 16 MiB written, then the connection closed at once in each way an owner closes it, and then
// the instance released at once: the peer still gets every byte, then the end of the stream,
// and the descriptor and the bytes' memory come back once the peer has closed its side. The
// instance is usable again at once.
TEST(GracefulClose, QueuedBytesArriveWholeAfterEveryKindOfClose) {
  const std::size_t kSize = 16u << 20;
  const std::string text = Pattern(kSize, 7);
  struct Case {
    const char* name;
    bool shared;
    std::function<void(SocketX&)> close;
  };
  RawListener other = RawListener::Open();
  const Case cases[] = {
      {"Disconnect", false, [](SocketX& s) { s.Disconnect(); }},
      {"Disconnect, shared frame", true, [](SocketX& s) { s.Disconnect(); }},
      {"release", true, nullptr},
      {"Create", false, [](SocketX& s) { s.Create(); }},
      {"Disconnect, then a new connection on the instance", true,
       [&other](SocketX& s) {
         s.Disconnect();
         s.Create();
         s.ConnectTo("127.0.0.1", static_cast<int16_t>(other.Port()));
       }},
  };
  NewSocket();  // the loop's own descriptors are made with its first socket: before counting
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fds = OpenDescriptorCount();
    auto out = std::make_unique<Outgoing>();
    std::weak_ptr<const std::string> watch;
    if (c.shared) {
      const Frame frame = std::make_shared<const std::string>(text);
      watch = frame;
      out->socket->WriteShared(frame, 0, kSize);
    } else {
      out->socket->Write(text);
    }
    if (c.close) {
      c.close(*out->socket);
      EXPECT_EQ(out->socket->Traffic().queued, 0) << "the queue left with the socket";
    }
    out->socket.reset();  // released at once: the drain goes on

    std::string arrived;
    ASSERT_TRUE(ReceivePumping(out->peer, arrived, kSize));
    EXPECT_EQ(arrived.size(), kSize);
    EXPECT_TRUE(arrived == text);
    EXPECT_TRUE(PeerSeesClose(out->peer));
    EXPECT_TRUE(watch.expired()) << "the frame outlived its last byte";
    out.reset();  // the peer closes its side: the drain ends
    if (DescriptorsCountable()) {
      EXPECT_TRUE(PumpUntil([&] { return OpenDescriptorCount() == fds; }))
          << OpenDescriptorCount() << " descriptors, " << fds << " before";
    }
    if (std::optional<RawSocket> stray = other.TryAccept()) stray->Close();
  }
}

// A drain ends early when its peer goes, and at LingerTime when the peer neither reads nor
// closes; LingerTime 0 closes at once and drops what the system did not take.
TEST(GracefulClose, DrainEndsWhenThePeerGoesOrAtTheLimit) {
  const std::size_t kSize = 16u << 20;
  const Frame frame = std::make_shared<const std::string>(Pattern(kSize, 9));
  struct Case {
    const char* name;
    std::chrono::milliseconds linger;
    bool peerResets;
  };
  NewSocket();  // the loop's own descriptors are made with its first socket: before counting
  for (const Case& c : {Case{"the peer resets", 60s, true}, Case{"the limit passes", 300ms, false},
                        Case{"no linger", 0ms, false}}) {
    SCOPED_TRACE(c.name);
    const int fds = OpenDescriptorCount();
    auto out = std::make_unique<Outgoing>();
    const std::weak_ptr<const std::string> watch = frame;
    out->socket->LingerTime(c.linger);
    EXPECT_EQ(out->socket->LingerTime(), c.linger);
    out->socket->WriteShared(frame, 0, kSize);
    PumpPending();
    const auto start = Clock::now();
    out->socket.reset();
    if (c.peerResets) out->peer.Reset();
    const int left = c.peerResets ? fds + 1 : fds + 2;  // the listener, and the peer unless reset
    // The drain gives back its socket and its queue (the frame's last holder but ours) together.
    ASSERT_TRUE(PumpUntil(
        [&] {
          return watch.use_count() == 1 &&
                 (!DescriptorsCountable() || OpenDescriptorCount() == left);
        },
        20s))
        << OpenDescriptorCount() << " descriptors, " << left << " expected";
    const auto took = Clock::now() - start;
    if (c.linger == 300ms) {
      EXPECT_GE(took, 300ms);
    }
    if (c.linger == 60s) {
      EXPECT_LT(took, 30s);
    }
    if (!c.peerResets) {
      const std::string arrived = out->peer.TryReceive();
      EXPECT_LT(arrived.size(), kSize) << "the peer never read, so the rest was dropped";
    }
  }
  // A negative time selects the default.
  auto s = NewSocket();
  EXPECT_EQ(s->LingerTime(), tolvern::transport::kDefaultLingerTime);
  s->LingerTime(-1ms);
  EXPECT_EQ(s->LingerTime(), 10000ms);
}

// A thread that ends with a drain still running ends all the same: its loop releases the drain,
// its socket and its frame. The same when the instance itself outlives the thread's loop (held
// by a thread-local made before the loop, as a host's static may hold an endpoint): its close
// then finds no loop to drain on and gives everything back.
TEST(GracefulClose, AThreadEndingWithADrainRunningReleasesIt) {
  for (const bool outlivesTheLoop : {false, true}) {
    SCOPED_TRACE(outlivesTheLoop ? "released after the loop" : "released before the loop");
    RawListener listener = RawListener::Open();
    const int fds = OpenDescriptorCount();
    std::weak_ptr<const std::string> watch;
    bool connected = false;
    std::thread worker([&] {
      struct Holder {
        std::unique_ptr<SocketX> socket;
      };
      thread_local Holder holder;  // made before the loop, so released after it
      std::unique_ptr<SocketX> local = NewSocket();
      SocketX& s = *local;
      s.Create();
      s.ConnectTo("127.0.0.1", static_cast<int16_t>(listener.Port()));
      connected = PumpUntil([&] { return s.State() == st::kConnected; });
      if (!connected) return;
      const Frame frame = std::make_shared<const std::string>(Pattern(16u << 20, 11));
      watch = frame;
      s.WriteShared(frame, 0, frame->size());
      if (outlivesTheLoop) {
        holder.socket = std::move(local);
        return;
      }
      s.Disconnect();  // the peer does not read: the drain waits
      local.reset();
      EventLoop::Current().Poll();
    });
    worker.join();
    ASSERT_TRUE(connected);
    EXPECT_TRUE(watch.expired());
    RawSocket peer = listener.Accept();
    if (DescriptorsCountable()) {
      EXPECT_EQ(OpenDescriptorCount(), fds + 1);  // the peer's end alone
    }
    EXPECT_TRUE(peer.WaitPeerClosed());
  }
}

// ---- Pausing by not reading ------------------------------------------------------------------

// An owner that does not call Read pauses the connection: the instance takes at most one read's
// worth, the peer's sends stop, and nothing is lost. A Read later resumes it, in order.
TEST(PausedReading, AnOwnerThatDoesNotReadHoldsOneReadAndThePeerIsHeldBack) {
  Accepting server;
  RawSocket peer = server.Connect();
  SocketX& s = *server.accepted.back();
  s.MaxReadSize(64 * 1024);
  bool reading = false;
  int receives = 0;
  std::string arrived;
  s.Receive = [&](int16_t) {
    ++receives;
    if (!reading) return;  // paused: the data stays where it is
    s.Read();
    arrived += s.ReceivedText();
  };

  // The peer sends until the system holds it back for a while.
  const std::string text = Pattern(64u << 20, 13);
  std::size_t sent = 0;
  auto sendWhatFits = [&] {
    while (sent < text.size()) {
      const long n = tolvern::test::net::Send(peer.fd(), text.data() + sent,
                                              std::min<std::size_t>(text.size() - sent, 1 << 20));
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  };
  auto lastProgress = Clock::now();
  ASSERT_TRUE(PumpUntil([&] {
    const std::size_t was = sent;
    sendWhatFits();
    if (sent != was) lastProgress = Clock::now();
    return Clock::now() - lastProgress > 200ms;
  }));
  ASSERT_LT(sent, text.size()) << "the peer was never held back";
  EXPECT_EQ(receives, 1);
  EXPECT_LE(s.Traffic().received, 64 * 1024) << "more than one read was taken while paused";
  std::printf("paused: the peer got %.2f MiB into the system, the instance took %lld bytes\n",
              sent / 1048576.0, static_cast<long long>(s.Traffic().received));

  // Resumed: what was held comes first, then the rest, every byte in order.
  reading = true;
  s.Read();
  arrived += s.ReceivedText();
  ASSERT_TRUE(PumpUntil(
      [&] {
        sendWhatFits();
        return arrived.size() >= text.size();
      },
      60s));
  EXPECT_EQ(arrived.size(), text.size());
  EXPECT_TRUE(arrived == text);
  EXPECT_EQ(s.Traffic().received, static_cast<int64_t>(text.size()));
}

// ---- Counters ------------------------------------------------------------------------------

// Bytes received and sent balance across both ends; queued reads what is still owed. The counts
// cover the instance's whole life: closing and opening again does not reset them.
TEST(TrafficCounters, BalanceAcrossBothEnds) {
  Accepting server;
  auto client = NewSocket();
  client->NoDelay(true);
  client->Create();
  client->ConnectTo("127.0.0.1", static_cast<int16_t>(server.Port()));
  ASSERT_TRUE(
      PumpUntil([&] { return client->State() == st::kConnected && !server.accepted.empty(); }));
  SocketX& there = *server.accepted.back();
  std::string atServer, atClient;
  there.Receive = [&](int16_t) {
    there.Read();
    atServer += there.TakeReceivedText();
  };
  client->Receive = [&](int16_t) {
    client->Read();
    atClient += client->TakeReceivedText();
  };
  const std::string one = Pattern(100000, 15);
  const Frame frame = std::make_shared<const std::string>(Pattern(200000, 17));
  client->Write(one);
  client->WriteShared(frame, 0, frame->size());
  there.Write("answer");
  EXPECT_EQ(client->Traffic().queued, static_cast<int64_t>(one.size() + frame->size()));
  EXPECT_EQ(client->Traffic().sent, 0) << "nothing leaves inside the write";
  const int64_t toServer = static_cast<int64_t>(one.size() + frame->size());
  ASSERT_TRUE(PumpUntil(
      [&] { return static_cast<int64_t>(atServer.size()) == toServer && atClient == "answer"; }));
  EXPECT_EQ(client->Traffic().sent, toServer);
  EXPECT_EQ(client->Traffic().queued, 0);
  EXPECT_EQ(there.Traffic().received, toServer);
  EXPECT_EQ(there.Traffic().sent, 6);
  EXPECT_EQ(client->Traffic().received, 6);

  client->Disconnect();
  client->Create();
  EXPECT_EQ(client->Traffic().sent, toServer);
  EXPECT_EQ(client->Traffic().received, 6);
}

}  // namespace
