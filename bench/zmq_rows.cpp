// What users would pick instead: ZeroMQ over TCP loopback, with its default settings except
// that PUB/SUB queues are unbounded so that no delivery is dropped while it is counted.
// Built only when libzmq is found; otherwise the rows are listed as skipped.
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keys.h"
#include "measure.h"
#include "table.h"

#ifdef TOLVERN_BENCH_ZMQ
#include <zmq.h>
#endif

namespace tolvern::bench {
namespace {

#ifdef TOLVERN_BENCH_ZMQ

constexpr std::size_t kSmall = 64;

// Reads zmq_errno at once, so it must be called straight after the failing call, before another
// libzmq call can change the error.
[[noreturn]] void Fail(const char* what) {
  throw std::runtime_error(std::string("zmq ") + what + ": " + zmq_strerror(zmq_errno()));
}

// Only negative results are failures; zmq_send and zmq_recv return byte counts, which pass.
void Check(int rc, const char* what) {
  if (rc < 0) Fail(what);
}

void* Socket(void* context, int type) {
  void* socket = zmq_socket(context, type);
  if (!socket) Fail("socket");
  // With no linger, closing a socket drops its unsent messages, so zmq_ctx_term does not wait for
  // them to be delivered.
  const int linger = 0;
  Check(zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger), "linger");
  return socket;
}

/// Binds to a port the system picks on 127.0.0.1 and returns the endpoint to connect to.
std::string BindAny(void* socket) {
  Check(zmq_bind(socket, "tcp://127.0.0.1:*"), "bind");
  char endpoint[256];
  // In and out: the buffer's capacity on entry, the length of the endpoint string on return.
  std::size_t size = sizeof endpoint;
  Check(zmq_getsockopt(socket, ZMQ_LAST_ENDPOINT, endpoint, &size), "last endpoint");
  return endpoint;
}

void SetInt(void* socket, int option, int value) {
  Check(zmq_setsockopt(socket, option, &value, sizeof value), "setsockopt");
}

// Echoes messages between a REQ socket on the caller's thread and a REP socket on a server thread.
// Once the thread starts, only it uses rep_ until the destructor has joined it. The size must be
// above 1, since a one-byte message is what stops the server.
class ReqRepPeer final : public RoundTripPeer {
 public:
  explicit ReqRepPeer(std::size_t bytes) : message_(bytes, 'r') {
    context_ = zmq_ctx_new();
    rep_ = Socket(context_, ZMQ_REP);
    const std::string endpoint = BindAny(rep_);
    server_ = std::thread([this, bytes] {
      std::vector<char> buffer(bytes);
      for (;;) {
        const int n = zmq_recv(rep_, buffer.data(), buffer.size(), 0);
        if (n < 0) return;
        // The echo goes out before the stop test, so the stop request gets a reply too.
        if (zmq_send(rep_, buffer.data(), static_cast<std::size_t>(n), 0) < 0) return;
        if (n == 1) return;  // the stop request
      }
    });
    req_ = Socket(context_, ZMQ_REQ);
    Check(zmq_connect(req_, endpoint.c_str()), "connect");
  }
  // Sends the one-byte stop request and takes its reply, then joins. The join must precede closing
  // rep_, which the server thread uses, and zmq_ctx_term comes last because it blocks until the
  // context's sockets are closed.
  ~ReqRepPeer() override {
    if (zmq_send(req_, "q", 1, 0) == 1) zmq_recv(req_, message_.data(), message_.size(), 0);
    server_.join();
    zmq_close(req_);
    zmq_close(rep_);
    zmq_ctx_term(context_);
  }
  // A REQ socket must alternate send and receive. The reply overwrites message_ with the same
  // bytes, so the next request is unchanged.
  void RoundTrip() override {
    Check(zmq_send(req_, message_.data(), message_.size(), 0), "send");
    Check(zmq_recv(req_, message_.data(), message_.size(), 0), "recv");
  }

 private:
  std::vector<char> message_;
  void* context_ = nullptr;
  void* rep_ = nullptr;
  void* req_ = nullptr;
  std::thread server_;
};

void ReqRep(Table& table) {
  const auto peer = ZmqReqRep(kSmall);
  // One series of round trips yields both figures, each compared with the raw figure for the same
  // statistic. As lower is better, a ratio above 1 means slower than raw.
  const Latency latency = MeasureRoundTrips(Scaled(20000, 200), [&] { peer->RoundTrip(); });
  table.Add({"Baselines", keys::kZmqReqRepMedian, "ZeroMQ REQ/REP 64 B, median", latency.median,
             "us", Better::kLower, keys::kRawPingPongMedian});
  table.Add({"Baselines", keys::kZmqReqRepP99, "ZeroMQ REQ/REP 64 B, p99", latency.p99, "us",
             Better::kLower, keys::kRawPingPongP99});
}

// Sends from a second thread while the caller receives, so the two ends overlap. PUSH blocks when
// its queue is full instead of dropping, so the receive loop can count on exactly `count`
// messages.
double PushPullRun(std::size_t size, int64_t count) {
  void* context = zmq_ctx_new();
  void* pull = Socket(context, ZMQ_PULL);
  const std::string endpoint = BindAny(pull);
  void* push = Socket(context, ZMQ_PUSH);
  Check(zmq_connect(push, endpoint.c_str()), "connect");
  std::vector<char> buffer(size, 'm');
  // One message first, so the connection is up before the clock starts.
  Check(zmq_send(push, buffer.data(), size, 0), "send");
  Check(zmq_recv(pull, buffer.data(), size, 0), "recv");

  const auto start = Clock::now();
  std::thread sender([&] {
    std::vector<char> message(size, 'm');
    for (int64_t i = 0; i < count; ++i) Check(zmq_send(push, message.data(), size, 0), "send");
  });
  for (int64_t i = 0; i < count; ++i) Check(zmq_recv(pull, buffer.data(), size, 0), "recv");
  // Taken when the last message has arrived and before the join, so thread shutdown is not timed.
  const double seconds = SecondsSince(start);
  sender.join();
  zmq_close(push);
  zmq_close(pull);
  zmq_ctx_term(context);
  return PerSecond(static_cast<double>(count), seconds);
}

void PushPull(Table& table) {
  table.Add({"Baselines", keys::kZmqPushPull64, "ZeroMQ PUSH/PULL, 64 B messages",
             MedianOfRuns([] { return PushPullRun(64, Scaled(2000000, 2000)); }), "msg/s",
             Better::kHigher, keys::kRawBatched64});
  table.Add({"Baselines", keys::kZmqPushPull1000, "ZeroMQ PUSH/PULL, 1,000 B messages",
             MedianOfRuns([] { return PushPullRun(1000, Scaled(500000, 500)); }), "msg/s",
             Better::kHigher, keys::kRawBatched1000});
}

/// Deliveries per second from one publisher to `subscribers` subscribers, each getting
/// `count` messages of 64 bytes. Publisher and subscribers have a context (and I/O thread)
/// each, as separate processes would; the subscribers are read by a few threads.
double PubSubRun(int subscribers, int64_t count) {
  constexpr int kReaders = 2;
  void* pubContext = zmq_ctx_new();
  void* subContext = zmq_ctx_new();
  // Each subscriber is a socket, and 1,000 of them plus 64 passes libzmq's default limit of 1023.
  // The limit has to be raised before the first socket of the context is created.
  Check(zmq_ctx_set(subContext, ZMQ_MAX_SOCKETS, subscribers + 64), "max sockets");
  // XPUB sends as PUB does and also hands over each subscription, so the publisher knows when
  // every subscriber is connected and subscribed before the clock starts.
  void* pub = Socket(pubContext, ZMQ_XPUB);
  // Zero means no limit. A publisher drops messages for a subscriber whose queue is full, which
  // would fail the delivery check at the end. It is set before binding so that it applies to the
  // connections made there.
  SetInt(pub, ZMQ_SNDHWM, 0);
  // All subscribers ask for the same prefix, and by default XPUB reports only the first such
  // subscription. Without this option the loop that receives one notice per subscriber would wait
  // forever.
  SetInt(pub, ZMQ_XPUB_VERBOSE, 1);
  const std::string endpoint = BindAny(pub);
  std::vector<void*> subs;
  for (int i = 0; i < subscribers; ++i) {
    void* sub = Socket(subContext, ZMQ_SUB);
    SetInt(sub, ZMQ_RCVHWM, 0);
    // A prefix of length zero matches every message, both data and end.
    Check(zmq_setsockopt(sub, ZMQ_SUBSCRIBE, "", 0), "subscribe");
    Check(zmq_connect(sub, endpoint.c_str()), "connect");
    subs.push_back(sub);
  }

  char message[kSmall];
  for (int i = 0; i < subscribers; ++i) Check(zmq_recv(pub, message, sizeof message, 0), "recv");

  // Messages start with a tag: D data, E end.
  std::atomic<int64_t> delivered{0};
  // Each reader writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<Clock::time_point> finished(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::vector<zmq_pollitem_t> items;
      // Deals subscribers out by turns: with 100 of them, reader 0 takes 0, 2, ... 98 and reader 1
      // takes 1, 3, ... 99. No socket is read by two threads.
      for (int i = r; i < subscribers; i += kReaders)
        items.push_back(zmq_pollitem_t{subs[static_cast<std::size_t>(i)], 0, ZMQ_POLLIN, 0});
      std::vector<bool> done(items.size());
      std::size_t left = items.size();
      int64_t data = 0;
      char buffer[kSmall];
      while (left > 0) {
        Check(zmq_poll(items.data(), static_cast<int>(items.size()), -1), "poll");
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (!(items[i].revents & ZMQ_POLLIN) || done[i]) continue;
          int n;
          // Drains the socket until it would block, so one poll can serve many messages.
          while ((n = zmq_recv(items[i].socket, buffer, sizeof buffer, ZMQ_DONTWAIT)) >= 0) {
            if (buffer[0] == 'D') ++data;
            // Messages from one publisher arrive in order, so the end tag means this subscriber's
            // data has all been counted.
            if (buffer[0] == 'E') {
              done[i] = true;
              --left;
              // With no events requested, poll stops waking for this finished socket.
              items[i].events = 0;
              break;
            }
          }
        }
      }
      // Added once per reader, which keeps the shared atomic out of the receive loop.
      delivered += data;
      finished[static_cast<std::size_t>(r)] = Clock::now();
    });
  }

  const auto start = Clock::now();
  std::memset(message, 'D', sizeof message);
  for (int64_t i = 0; i < count; ++i) Check(zmq_send(pub, message, sizeof message, 0), "send");
  // Only the tag byte changes, so the end message has the same size as the data.
  message[0] = 'E';
  Check(zmq_send(pub, message, sizeof message, 0), "send");
  for (auto& reader : readers) reader.join();
  // The run ends when the slower reader finishes, not when the last send returns.
  Clock::time_point end = start;
  for (const auto& t : finished) end = std::max(end, t);
  const double seconds = std::chrono::duration<double>(end - start).count();

  // The readers have been joined, so no thread still uses these sockets. Both contexts are
  // terminated only after their sockets are closed.
  for (void* sub : subs) zmq_close(sub);
  zmq_close(pub);
  zmq_ctx_term(subContext);
  zmq_ctx_term(pubContext);
  // End messages are not in the total: 100 subscribers with 20,000 messages each must give exactly
  // 2,000,000.
  if (delivered.load() != count * subscribers) throw std::runtime_error("PUB/SUB lost messages");
  return PerSecond(static_cast<double>(count * subscribers), seconds);
}

// These figures name no baseline and no bar, so both columns stay blank. The first Scaled
// arguments keep the deliveries equal: 100 x 20,000 and 1,000 x 2,000.
void PubSub(Table& table) {
  table.Add({"Baselines", keys::kZmqPubSub100, "ZeroMQ PUB/SUB 64 B, 100 subscribers",
             MedianOfRuns([] { return PubSubRun(100, Scaled(20000, 100)); }), "deliveries/s"});
  table.Add({"Baselines", keys::kZmqPubSub1000, "ZeroMQ PUB/SUB 64 B, 1,000 subscribers",
             MedianOfRuns([] { return PubSubRun(1000, Scaled(2000, 20)); }), "deliveries/s"});
}

#else

constexpr const char* kWhyNot = "libzmq not found: apt-get install libzmq3-dev";

void ReqRep(Table& table) {
  table.Skip("Baselines", "ZeroMQ REQ/REP 64 B", kWhyNot);
}
void PushPull(Table& table) {
  table.Skip("Baselines", "ZeroMQ PUSH/PULL, 64 B and 1,000 B messages", kWhyNot);
}
void PubSub(Table& table) {
  table.Skip("Baselines", "ZeroMQ PUB/SUB 64 B, 100 and 1,000 subscribers", kWhyNot);
}

#endif

}  // namespace

// Returns null in a build without libzmq, so a caller compiled in both builds must test the
// result. ReqRep above needs no test, as its measuring version exists only with the library.
std::unique_ptr<RoundTripPeer> ZmqReqRep(std::size_t bytes) {
#ifdef TOLVERN_BENCH_ZMQ
  return std::make_unique<ReqRepPeer>(bytes);
#else
  (void)bytes;
  return nullptr;
#endif
}

// The rows run in the order 120, 130, 140. The raw figures they name as baselines are looked up
// when the table is printed, so they need not exist yet.
TOLVERN_BENCH_ROW(120, "zmq.reqrep", ReqRep);
TOLVERN_BENCH_ROW(130, "zmq.pushpull", PushPull);
TOLVERN_BENCH_ROW(140, "zmq.pubsub", PubSub);

}  // namespace tolvern::bench
