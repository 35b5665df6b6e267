// What the callers rows share: a load generator of plain sockets (many connections, one call
// outstanding on each, a few threads each waiting in epoll) and a hand-written epoll server on
// one thread or several, which answers every request with fixed reply bytes (the floor under
// any server of these calls).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace tolvern::bench {

/// Calls per second and each call's latency over one run.
struct CallsRun {
  double callsPerSecond = 0;
  std::vector<double> latenciesUs;
};

/// The medians over the runs of each run's rate, median and p99, and of the server's processor
/// time per call where it is known.
struct CallsFigures {
  std::vector<double> rates, medians, p99s, cpuPerCallUs;
  void Add(const CallsRun& run);
};

/// The request frame CClientSocket::RPC(7, ..., payload) sends.
std::string RequestFrame(const std::string& payload);

/// The shape of a load: how many connections, on how many threads.
struct CallersShape {
  int callers = 100;
  int threads = 3;
};

/// `shape.callers` connections to 127.0.0.1:`port` on `shape.threads` threads, each keeping one
/// request outstanding until `calls` replies have come in all: a reply is whole when what
/// arrived ends a frame. The connections are made, and each has had one call answered, before
/// the clock starts.
CallsRun DriveCallers(int port, const std::string& request, int64_t calls, CallersShape shape);

/// A plain epoll server on `threads` threads of its own, each with a listener on one shared port
/// (SO_REUSEPORT: the system spreads the connections): whatever a connection sends, once it ends
/// a frame, is answered with `reply`. No parsing.
class RawEpollServer {
 public:
  RawEpollServer(std::string reply, int threads = 1);
  ~RawEpollServer();
  RawEpollServer(const RawEpollServer&) = delete;
  RawEpollServer& operator=(const RawEpollServer&) = delete;
  int Port() const { return port_; }
  /// Processor time its threads have used so far, in seconds.
  double CpuSeconds();

 private:
  void Serve(int listener);

  std::string reply_;
  int port_ = 0;
  std::vector<int> listeners_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

/// Runs the callers against a server whose threads' processor time `cpu()` tells, and notes
/// that time per call beside the run's figures (when `keep`).
template <typename CpuSeconds>
void DriveAndMeasure(int port, const std::string& request, int64_t calls, CallersShape shape,
                     bool keep, CallsFigures& figures, CpuSeconds cpu) {
  const double before = cpu();
  const CallsRun run = DriveCallers(port, request, calls, shape);
  const double used = cpu() - before;
  if (!keep) return;
  figures.Add(run);
  figures.cpuPerCallUs.push_back(used * 1e6 / static_cast<double>(run.latenciesUs.size()));
}

/// Whether `text` ends a frame.
inline bool EndsFrame(const std::string& text) {
  return text.size() >= 2 && text.compare(text.size() - 2, 2, "!>") == 0;
}

}  // namespace tolvern::bench
