// The server's main load: 100 clients with one call outstanding each. The same load generator
// (plain sockets on a few threads, each waiting in epoll) drives a server endpoint and a
// hand-written epoll server that answers every request with the endpoint's reply bytes; ZeroMQ
// ROUTER/DEALER carries the same bytes as its own load. The kinds take turns within each run.
//
// Requests are built with the library's own records (a CRPC stream inside a CMessage frame, as
// CClientSocket::RPC sends it); the endpoint's host answers on SocketMSGQueued.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "callers_support.h"
#include "endpoint_support.h"
#include "keys.h"
#include "measure.h"
#include "table.h"
#include "tolvern/tolvern.h"

#ifdef TOLVERN_BENCH_ZMQ
#include <zmq.h>
#endif

namespace tolvern::bench {
namespace {

constexpr int kCallers = 100;
constexpr int kCallerThreads = 3;  // the load generator's threads
constexpr CallersShape kShape{kCallers, kCallerThreads};

#ifdef TOLVERN_BENCH_ZMQ
void ZmqCheck(int rc, const char* what) {
  if (rc < 0)
    throw std::runtime_error(std::string("zmq ") + what + ": " + zmq_strerror(zmq_errno()));
}

/// A ROUTER that echoes every request to its DEALER, on a thread of its own with a context of
/// its own (as a separate process would have).
class ZmqRouterServer {
 public:
  ZmqRouterServer() {
    context_ = zmq_ctx_new();
    router_ = zmq_socket(context_, ZMQ_ROUTER);
    const int zero = 0;
    ZmqCheck(zmq_setsockopt(router_, ZMQ_LINGER, &zero, sizeof zero), "linger");
    ZmqCheck(zmq_bind(router_, "tcp://127.0.0.1:*"), "bind");
    char endpoint[256];
    std::size_t size = sizeof endpoint;
    ZmqCheck(zmq_getsockopt(router_, ZMQ_LAST_ENDPOINT, endpoint, &size), "last endpoint");
    endpoint_ = endpoint;
    thread_ = std::thread([this] {
      for (;;) {
        zmq_msg_t identity;
        zmq_msg_t body;
        zmq_msg_init(&identity);
        zmq_msg_init(&body);
        if (zmq_msg_recv(&identity, router_, 0) < 0 || zmq_msg_recv(&body, router_, 0) < 0) {
          zmq_msg_close(&identity);
          zmq_msg_close(&body);
          return;  // the context is ending
        }
        zmq_msg_send(&identity, router_, ZMQ_SNDMORE);
        zmq_msg_send(&body, router_, 0);
      }
    });
  }
  ~ZmqRouterServer() {
    zmq_ctx_shutdown(context_);
    thread_.join();
    zmq_close(router_);
    zmq_ctx_term(context_);
  }
  const std::string& Endpoint() const { return endpoint_; }

 private:
  void* context_ = nullptr;
  void* router_ = nullptr;
  std::string endpoint_;
  std::thread thread_;
};

/// kCallers DEALER sockets on kCallerThreads threads, each with one request of `request`'s bytes
/// outstanding until `calls` replies have come in all.
CallsRun DriveZmqCallers(const std::string& endpoint, const std::string& request, int64_t calls) {
  void* context = zmq_ctx_new();
  std::atomic<int64_t> left{calls};
  std::vector<std::vector<double>> latencies(kCallerThreads);
  std::vector<std::vector<void*>> dealers(kCallerThreads);
  for (int c = 0; c < kCallers; ++c) {
    void* dealer = zmq_socket(context, ZMQ_DEALER);
    const int zero = 0;
    ZmqCheck(zmq_setsockopt(dealer, ZMQ_LINGER, &zero, sizeof zero), "linger");
    ZmqCheck(zmq_connect(dealer, endpoint.c_str()), "connect");
    dealers[c % kCallerThreads].push_back(dealer);
  }
  // One call each first, so that every connection is up before the clock starts.
  std::vector<char> buffer(request.size() + 64);
  for (auto& list : dealers)
    for (void* dealer : list) {
      ZmqCheck(zmq_send(dealer, request.data(), request.size(), 0), "send");
      ZmqCheck(zmq_recv(dealer, buffer.data(), buffer.size(), 0), "recv");
    }
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kCallerThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<zmq_pollitem_t> items;
      std::vector<Clock::time_point> sent(dealers[t].size());
      std::vector<char> reply(request.size() + 64);
      std::size_t active = 0;
      for (void* dealer : dealers[t]) items.push_back({dealer, 0, ZMQ_POLLIN, 0});
      auto next = [&](std::size_t i) {
        if (left.fetch_sub(1) <= 0) {
          items[i].events = 0;
          return;
        }
        sent[i] = Clock::now();
        ZmqCheck(zmq_send(dealers[t][i], request.data(), request.size(), 0), "send");
        ++active;
      };
      for (std::size_t i = 0; i < items.size(); ++i) next(i);
      while (active > 0) {
        ZmqCheck(zmq_poll(items.data(), static_cast<int>(items.size()), 1000), "poll");
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (!(items[i].revents & ZMQ_POLLIN)) continue;
          while (zmq_recv(dealers[t][i], reply.data(), reply.size(), ZMQ_DONTWAIT) >= 0) {
            --active;
            latencies[t].push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - sent[i]).count());
            next(i);
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = SecondsSince(start);
  for (auto& list : dealers)
    for (void* dealer : list) zmq_close(dealer);
  zmq_ctx_term(context);
  CallsRun run;
  for (auto& list : latencies)
    run.latenciesUs.insert(run.latenciesUs.end(), list.begin(), list.end());
  run.callsPerSecond = PerSecond(static_cast<double>(run.latenciesUs.size()), seconds);
  return run;
}
#endif

void Callers(Table& table) {
  const std::string payload(64, 'p');
  const std::string request = RequestFrame(payload);
  ServerHost host(
      [](CServerSocket& server) {
        server.SocketRPCReceive = [&server](const std::shared_ptr<CRPC>& call) {
          call->SetReturnString(call->ParamValues()->Item(1));
          server.ReplyRPC(call);
        };
      },
      Serving::kNotification);
  // The endpoint's reply to one request, which the raw server sends back as it stands.
  std::string reply;
  {
    const int fd = raw::Connect(host.Port());
    raw::SendAll(fd, request.data(), request.size());
    char chunk[4096];
    while (!EndsFrame(reply)) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) throw std::runtime_error("the endpoint did not answer");
      reply.append(chunk, static_cast<std::size_t>(got));
    }
    raw::Close(fd);
  }
  RawEpollServer rawServer(reply);
#ifdef TOLVERN_BENCH_ZMQ
  ZmqRouterServer router;
#endif
  const int64_t calls = Scaled(100000, 500);
  CallsFigures tolvern, rawEpoll, zmq;
  const int runs = CurrentSettings().runs;
  for (int r = -1; r < runs; ++r) {  // run -1 warms up
    const int first = (r + 3) % 3;
    for (int k = 0; k < 3; ++k) {
      switch ((first + k) % 3) {
        case 0:
          DriveAndMeasure(host.Port(), request, calls, kShape, r >= 0, tolvern,
                          [&host] { return host.CpuSeconds(); });
          break;
        case 1:
          DriveAndMeasure(rawServer.Port(), request, calls, kShape, r >= 0, rawEpoll,
                          [&rawServer] { return rawServer.CpuSeconds(); });
          break;
        default:
#ifdef TOLVERN_BENCH_ZMQ
        {
          const CallsRun run = DriveZmqCallers(router.Endpoint(), request, calls);
          if (r >= 0) zmq.Add(run);
        }
#endif
        break;
      }
    }
  }
  host.Stop();
  const char* section = "Endpoints";
  table.Add({section, keys::kCallersRaw, "100 callers, raw epoll server alongside",
             Median(rawEpoll.rates), "calls/s"});
  table.Add({section, keys::kCallersRawMedian, "100 callers, raw epoll server, median",
             Median(rawEpoll.medians), "us", Better::kLower});
  table.Add({section, keys::kCallersRawP99, "100 callers, raw epoll server, p99",
             Median(rawEpoll.p99s), "us", Better::kLower});
  table.Add({section, keys::kCallersRawCpu, "100 callers, raw epoll server, its CPU per call",
             Median(rawEpoll.cpuPerCallUs), "us", Better::kLower});
  if (!zmq.rates.empty()) {
    table.Add({section, keys::kCallersZmq, "100 callers, ZeroMQ ROUTER/DEALER alongside",
               Median(zmq.rates), "calls/s", Better::kHigher, keys::kCallersRaw});
    table.Add({section, keys::kCallersZmqMedian, "100 callers, ZeroMQ ROUTER/DEALER, median",
               Median(zmq.medians), "us", Better::kLower});
    table.Add({section, keys::kCallersZmqP99, "100 callers, ZeroMQ ROUTER/DEALER, p99",
               Median(zmq.p99s), "us", Better::kLower});
  } else {
    table.Skip(section, "100 callers, ZeroMQ ROUTER/DEALER alongside", "libzmq not found");
  }
  const double rate = Median(tolvern.rates);
  table.Add({section, keys::kCallers, "100 callers, one call outstanding each", rate, "calls/s",
             Better::kHigher, keys::kCallersZmq, 1.0});
  table.Add({section, keys::kCallersVsRaw, "100 callers, one call outstanding each, vs raw epoll",
             rate, "calls/s", Better::kHigher, keys::kCallersRaw, 0.8});
  table.Add({section, keys::kCallersMedian, "100 callers, one call outstanding each, median",
             Median(tolvern.medians), "us", Better::kLower, keys::kCallersRawMedian});
  table.Add({section, keys::kCallersP99, "100 callers, one call outstanding each, p99",
             Median(tolvern.p99s), "us", Better::kLower, keys::kCallersRawP99});
  table.Add({section, keys::kCallersCpu, "100 callers, server thread's CPU per call",
             Median(tolvern.cpuPerCallUs), "us", Better::kLower, keys::kCallersRawCpu});
}

}  // namespace

TOLVERN_BENCH_ROW(415, "endpoints.callers", Callers);

}  // namespace tolvern::bench
