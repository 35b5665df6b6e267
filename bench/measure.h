// What the rows share: the run settings, timing with medians, Google Benchmark runs whose
// result comes back as a number, the process's memory, and plain loopback TCP sockets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace benchmark {
class State;
}

namespace tolvern::bench {

using Clock = std::chrono::steady_clock;

struct Settings {
  int runs = 5;        ///< runs of a plain timing loop; the median is reported
  double scale = 1.0;  ///< multiplies the work per run (--quick makes it small)
};
Settings& CurrentSettings();

/// `count` scaled by the settings, at least `least`.
int64_t Scaled(int64_t count, int64_t least = 1);

double SecondsSince(Clock::time_point start);
double Median(std::vector<double> values);
/// The value below which `fraction` (0.99 for p99) of `values` lie.
double Percentile(std::vector<double> values, double fraction);
/// Runs `run` CurrentSettings().runs times (after one unrecorded warm-up run when `warmUp`) and
/// returns the median of what it returned.
double MedianOfRuns(const std::function<double()>& run, bool warmUp = true);

/// Median and 99th percentile of round trips, in microseconds.
struct Latency {
  double median = 0;
  double p99 = 0;
};
/// Times `rounds` calls of `roundTrip` per run, after a warm-up of a tenth as many; returns the
/// median over the runs of each run's median and p99.
Latency MeasureRoundTrips(int64_t rounds, const std::function<void()>& roundTrip);

/// Times round trips of several kinds in the same stretch of time: each run takes turns, a block
/// of `rounds` / 10 round trips of each kind at a time (in a new order each time), so that a
/// machine whose speed drifts (other load on a shared host) slows every kind alike. Returns each
/// kind's latency as MeasureRoundTrips does, after the same warm-up.
std::vector<Latency> MeasureRoundTripsTogether(int64_t rounds,
                                               const std::vector<std::function<void()>>& kinds);

/// Something to time round trips with (raw TCP, ZeroMQ, ...), set up and torn down by its
/// owner.
class RoundTripPeer {
 public:
  virtual ~RoundTripPeer() = default;
  /// Sends one message and waits for its answer.
  virtual void RoundTrip() = 0;
};

/// Runs `body` as a Google Benchmark (repetitions = the settings' runs) and returns the median
/// real time of one iteration in nanoseconds.
double GoogleBenchmarkNs(const std::string& name,
                         const std::function<void(benchmark::State&)>& body);

/// Runs this thread's EventLoop until `done()` holds; throws std::runtime_error after `limit`.
void PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(120));

/// Processor time the calling thread has used, in seconds.
double ThreadCpuSeconds();
/// Processor time `thread` (running) has used, in seconds.
double ThreadCpuSeconds(std::thread& thread);

/// Resident memory of this process now, and its peak so far, in bytes (Linux /proc).
std::size_t CurrentRssBytes();
std::size_t PeakRssBytes();

/// Work per second expressed as the units the table uses.
inline double PerSecond(double count, double seconds) {
  return seconds > 0 ? count / seconds : 0;
}
inline double MegabytesPerSecond(double bytes, double seconds) {
  return PerSecond(bytes, seconds) / 1e6;
}

/// Blocking TCP on 127.0.0.1, for the raw baselines. Failures throw std::runtime_error.
namespace raw {
/// A listening socket on 127.0.0.1 on a port the system picks; `port` receives it.
int Listen(int& port);
/// Accepts one connection (blocking) and sets TCP_NODELAY on it.
int Accept(int listener);
/// Connects to 127.0.0.1:`port` (blocking) and sets TCP_NODELAY.
int Connect(int port);
void SendAll(int fd, const char* data, std::size_t size);
/// Receives exactly `size` bytes; false on end of stream.
bool ReceiveExactly(int fd, char* data, std::size_t size);
void Close(int fd);

/// MB/s of `bytes` from `data` through one loopback connection, sent in writes of 1,000,000
/// bytes (the endpoints' default maximum packet size) from this thread and received on another
/// into `into` (memory already mapped) in reads of 256 KiB: from the first send to the last byte
/// received. The floor of the endpoints' 100 MiB frame.
double BigTransfer(const char* data, char* into, std::size_t bytes);

/// A blocking TCP ping-pong of `bytes` over loopback: an echo on a thread of its own, both ends
/// with TCP_NODELAY.
std::unique_ptr<RoundTripPeer> PingPong(std::size_t bytes);
}  // namespace raw

/// ZeroMQ REQ/REP of `bytes` over tcp://127.0.0.1, the REP on a thread of its own; nullptr
/// without ZeroMQ.
std::unique_ptr<RoundTripPeer> ZmqReqRep(std::size_t bytes);

}  // namespace tolvern::bench
