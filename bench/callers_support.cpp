/*
 * Loads a request/reply server with many concurrent connections and supplies a minimal epoll
 * server to compare it with. DriveCallers connects and warms up the sockets on the calling thread,
 * then splits them among worker threads that draw calls from one shared atomic budget and keep
 * separate latency lists, merged after the join. RawEpollServer runs one Serve loop per listener.
 * Both sides detect a complete message with EndsFrame alone, which relies on one outstanding call
 * per connection.
 */
#include "callers_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "measure.h"
#include "tolvern/tolvern.h"

namespace tolvern::bench {
namespace {

constexpr int32_t kRpcMessageID = 1;

void SetNonBlocking(int fd) {
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
    throw std::runtime_error("fcntl failed");
}

/// A listener on 127.0.0.1:`port` that shares its port (0: the system picks one, written back).
int SharedListener(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const int one = 1;
  // SO_REUSEPORT has to be set before bind, on every listener of the port, or the second bind to
  // it fails.
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    throw std::runtime_error("socket failed");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof sa;
  // getsockname overwrites sa with the bound address, which is how a requested port 0 becomes the
  // real number. The constructor passes port_ by reference, so its first listener picks the port
  // and later ones join it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 4096) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0)
    throw std::runtime_error("bind failed");
  port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

void CallsFigures::Add(const CallsRun& run) {
  rates.push_back(run.callsPerSecond);
  medians.push_back(Median(run.latenciesUs));
  p99s.push_back(Percentile(run.latenciesUs, 0.99));
}

std::string RequestFrame(const std::string& payload) {
  CRPC request;
  request.SetRPCID(7);
  request.SetParamValues(ValueList{payload});
  CMessage message;
  message.MessageID(kRpcMessageID);
  message.Message(request.CreateRPCStream());
  return message.CreateStream();
}

CallsRun DriveCallers(int port, const std::string& request, int64_t calls, CallersShape shape) {
  const int threadCount = shape.threads;
  std::atomic<int64_t> left{calls};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threadCount));
  std::vector<std::vector<int>> fds(static_cast<std::size_t>(threadCount));
  for (int c = 0; c < shape.callers; ++c) {
    const int fd = raw::Connect(port);
    // One call answered before the clock starts: the connection is accepted and registered.
    raw::SendAll(fd, request.data(), request.size());
    std::string reply;
    char chunk[4096];
    while (!EndsFrame(reply)) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) throw std::runtime_error("a caller's first call was not answered");
      reply.append(chunk, static_cast<std::size_t>(got));
    }
    // Round robin: 100 callers on 3 threads give lists of 34, 33 and 33.
    fds[static_cast<std::size_t>(c % threadCount)].push_back(fd);
  }
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int t = 0; t < threadCount; ++t) {
    threads.emplace_back([&, t] {
      const int poller = ::epoll_create1(EPOLL_CLOEXEC);
      struct Caller {
        int fd;
        std::string arrived;
        Clock::time_point sent;
        bool done = false;
      };
      std::vector<Caller> callers;
      const auto& mine = fds[static_cast<std::size_t>(t)];
      callers.reserve(mine.size());
      // Epoll events carry an index into this vector, so it must keep its size and order from here
      // on.
      for (const int fd : mine) callers.push_back({fd, {}, {}});
      for (std::size_t i = 0; i < callers.size(); ++i) {
        SetNonBlocking(callers[i].fd);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, callers[i].fd, &ev);
      }
      std::size_t active = 0;
      auto next = [&](Caller& caller) {
        // The budget counts calls started, across all threads. With 500 calls and 100 callers, 500
        // draws see 500 down to 1 and send; each caller's last draw sees 0 or less and retires it,
        // leaving the counter at -100.
        if (left.fetch_sub(1) <= 0) {
          caller.done = true;
          return;
        }
        caller.sent = Clock::now();
        raw::SendAll(caller.fd, request.data(), request.size());
        ++active;
      };
      for (Caller& caller : callers) next(caller);
      std::vector<char> buffer(64 << 10);
      epoll_event events[64];
      auto& mineLatencies = latencies[static_cast<std::size_t>(t)];
      while (active > 0 && !failed.load()) {
        // The one-second timeout lets a thread whose own sockets are quiet still notice that
        // another thread has set failed.
        const int n = ::epoll_wait(poller, events, 64, 1000);
        for (int e = 0; e < n; ++e) {
          Caller& caller = callers[events[e].data.u64];
          const ssize_t got = ::recv(caller.fd, buffer.data(), buffer.size(), 0);
          if (got <= 0) {
            // Nothing to read this time: epoll is level-triggered here, so the event comes back
            // when data is there. A result of 0 means the peer closed, which fails the whole run.
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            failed = true;
            break;
          }
          caller.arrived.append(buffer.data(), static_cast<std::size_t>(got));
          if (!EndsFrame(caller.arrived)) continue;
          caller.arrived.clear();
          --active;
          mineLatencies.push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - caller.sent).count());
          next(caller);
        }
      }
      ::close(poller);
    });
  }
  // The workers hold references to this function's locals and write latencies without a lock, so
  // the lists may be read only after the join.
  for (auto& thread : threads) thread.join();
  const double seconds = SecondsSince(start);
  for (const auto& list : fds)
    for (const int fd : list) raw::Close(fd);
  if (failed.load()) throw std::runtime_error("a caller's connection failed");
  CallsRun run;
  for (auto& list : latencies)
    run.latenciesUs.insert(run.latenciesUs.end(), list.begin(), list.end());
  run.callsPerSecond = PerSecond(static_cast<double>(run.latenciesUs.size()), seconds);
  return run;
}

RawEpollServer::RawEpollServer(std::string reply, int threads) : reply_(std::move(reply)) {
  for (int t = 0; t < threads; ++t) listeners_.push_back(SharedListener(port_));
  // Threads start once every listener exists, so port_ and listeners_ no longer change while Serve
  // runs.
  for (const int listener : listeners_)
    threads_.emplace_back([this, listener] { Serve(listener); });
}

RawEpollServer::~RawEpollServer() {
  // An idle Serve loop sees the flag when its 20 ms wait ends. The listeners are closed only after
  // the join, when no thread can still accept on them.
  stop_ = true;
  for (auto& thread : threads_) thread.join();
  for (const int listener : listeners_) raw::Close(listener);
}

double RawEpollServer::CpuSeconds() {
  double total = 0;
  for (auto& thread : threads_) total += ThreadCpuSeconds(thread);
  return total;
}

void RawEpollServer::Serve(int listener) {
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &ev);
  std::vector<std::string> arrived(1024);
  std::vector<char> buffer(64 << 10);
  epoll_event events[128];
  while (!stop_.load()) {
    const int n = ::epoll_wait(poller, events, 128, 20);
    for (int e = 0; e < n; ++e) {
      const int fd = events[e].data.fd;
      if (fd == listener) {
        // One event can stand for several waiting connections, so accept until the non-blocking
        // listener has none left.
        for (;;) {
          const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (accepted < 0) break;
          const int one = 1;
          ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          // Descriptor numbers index arrived directly: accepting descriptor 1024 grows it from
          // 1024 entries to 2048.
          if (static_cast<std::size_t>(accepted) >= arrived.size())
            arrived.resize(static_cast<std::size_t>(accepted) * 2);
          epoll_event add{};
          add.events = EPOLLIN;
          add.data.fd = accepted;
          ::epoll_ctl(poller, EPOLL_CTL_ADD, accepted, &add);
        }
        continue;
      }
      const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        ::epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        // The system reuses descriptor numbers, so a leftover partial request would be prefixed to
        // the next connection's first bytes.
        arrived[static_cast<std::size_t>(fd)].clear();
        continue;
      }
      std::string& text = arrived[static_cast<std::size_t>(fd)];
      text.append(buffer.data(), static_cast<std::size_t>(got));
      if (!EndsFrame(text)) continue;
      text.clear();
      // One request at a time per connection: the reply fits the socket's buffer.
      (void)::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    }
  }
  ::close(poller);
}

}  // namespace tolvern::bench
