/*
 * Times pieces of work and reduces the samples to medians and 99th percentiles, either with its
 * own loops or through Google Benchmark, whose result a reporter captures. The run count and scale
 * are shared state behind CurrentSettings: main sets them before the rows run, and the measuring
 * functions read them when called. PumpUntil drives the calling thread's EventLoop, while
 * processor time and memory come from the kernel's clocks and /proc. The raw part builds an echo
 * ping-pong and a bulk transfer from blocking loopback sockets, each with its far end on a second
 * thread.
 */
#include "measure.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tolvern/event_loop.h"

namespace tolvern::bench {
namespace {

/// Keeps the median aggregate of the one benchmark run.
class MedianReporter : public benchmark::BenchmarkReporter {
 public:
  // Returning false here would make the library run no benchmarks.
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The exception leaves through RunSpecifiedBenchmarks and GoogleBenchmarkNs, so a failed
      // body fails the row that asked for it.
      if (run.error_occurred) throw std::runtime_error(run.error_message);
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medianNs = run.GetAdjustedRealTime();
      // Kept for the case of a single run, for which the library reports no aggregates.
      if (run.run_type == Run::RT_Iteration) last = run.GetAdjustedRealTime();
    }
  }
  double medianNs = -1;
  double last = -1;
};

// The field is passed with its colon. A line such as "VmRSS: 5000 kB" yields 5000 * 1024 =
// 5,120,000 bytes: stoul skips the blanks and stops at the unit. A field that is not found gives
// 0.
std::size_t StatusKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) return std::stoul(line.substr(length)) * 1024;
  }
  return 0;
}

// Reads errno, so it has to be called right after the call that failed.
[[noreturn]] void Fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Without this, Nagle's algorithm could hold a small message back until earlier data is
// acknowledged, and round trips would measure that wait.
void NoDelay(int fd) {
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) Fail("TCP_NODELAY");
}

}  // namespace

Settings& CurrentSettings() {
  static Settings settings;
  return settings;
}

int64_t Scaled(int64_t count, int64_t least) {
  // The product is cut to a whole number before the floor applies: at scale 0.02, 8000 becomes 160
  // and a least of 200 raises it to 200.
  return std::max<int64_t>(least, static_cast<int64_t>(count * CurrentSettings().scale));
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy because it sorts; the caller's samples keep their order. An even count averages the
// middle two, so 1, 3, 4, 10 gives 3.5.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank, turned into an index from 0: 150 samples at 0.99 give rank 149, index 148. With
  // fewer than 100 samples the 99th percentile is the largest one.
  const auto index = static_cast<std::size_t>(std::ceil(fraction * values.size())) - 1;
  return values[std::min(index, values.size() - 1)];
}

double MedianOfRuns(const std::function<double()>& run, bool warmUp) {
  if (warmUp) run();
  std::vector<double> results;
  for (int i = 0; i < CurrentSettings().runs; ++i) results.push_back(run());
  return Median(results);
}

Latency MeasureRoundTrips(int64_t rounds, const std::function<void()>& roundTrip) {
  // A tenth of the rounds runs untimed first as a warm-up.
  for (int64_t i = 0; i < rounds / 10; ++i) roundTrip();
  std::vector<double> medians, p99s, samples;
  samples.reserve(static_cast<std::size_t>(rounds));
  for (int run = 0; run < std::max(1, CurrentSettings().runs); ++run) {
    // Clearing keeps the reserved capacity, so storing samples allocates nothing between timed
    // rounds.
    samples.clear();
    for (int64_t i = 0; i < rounds; ++i) {
      const auto start = Clock::now();
      roundTrip();
      samples.push_back(SecondsSince(start) * 1e6);
    }
    medians.push_back(Median(samples));
    p99s.push_back(Percentile(samples, 0.99));
  }
  // Medians over the runs, not over all samples pooled: p99s of 20, 22 and 90 us report 22, so one
  // disturbed run does not set the figure.
  return Latency{Median(medians), Median(p99s)};
}

// Times several kinds in alternating blocks within each run, so that a slow change in the
// machine's state touches them all alike. Results come back in the order of `kinds`, whatever
// order the blocks ran in.
std::vector<Latency> MeasureRoundTripsTogether(int64_t rounds,
                                               const std::vector<std::function<void()>>& kinds) {
  constexpr int64_t kBlocks = 10;
  // 1,005 rounds make ten blocks of 100, so 1,000 samples per kind; fewer than 10 rounds still
  // make ten blocks of one.
  const int64_t block = std::max<int64_t>(1, rounds / kBlocks);
  for (const auto& roundTrip : kinds)
    for (int64_t i = 0; i < rounds / 10; ++i) roundTrip();
  std::vector<std::vector<double>> medians(kinds.size()), p99s(kinds.size());
  std::vector<std::vector<double>> samples(kinds.size());
  std::vector<std::size_t> order(kinds.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // The fixed seed repeats the same sequence of orders on every call.
  std::mt19937 random(20240607);
  for (int run = 0; run < std::max(1, CurrentSettings().runs); ++run) {
    for (auto& s : samples) s.clear();
    for (int64_t b = 0; b < kBlocks; ++b) {
      // The kinds take their turns in a new order each time, so that none always follows the
      // same one (the first round trips after another kind's block run on colder threads).
      std::shuffle(order.begin(), order.end(), random);
      for (const std::size_t k : order) {
        for (int64_t i = 0; i < block; ++i) {
          const auto start = Clock::now();
          kinds[k]();
          samples[k].push_back(SecondsSince(start) * 1e6);
        }
      }
    }
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      medians[k].push_back(Median(samples[k]));
      p99s[k].push_back(Percentile(samples[k], 0.99));
    }
  }
  std::vector<Latency> latencies;
  for (std::size_t k = 0; k < kinds.size(); ++k)
    latencies.push_back(Latency{Median(medians[k]), Median(p99s[k])});
  return latencies;
}

double GoogleBenchmarkNs(const std::string& name,
                         const std::function<void(benchmark::State&)>& body) {
  // Leaves only the benchmark registered below to run, even if an earlier call ended with an
  // exception before its own clearing.
  benchmark::ClearRegisteredBenchmarks();
  const int runs = std::max(1, CurrentSettings().runs);
  auto* registered = benchmark::RegisterBenchmark(name.c_str(), body);
  registered->Unit(benchmark::kNanosecond)->UseRealTime();
  if (CurrentSettings().scale < 1) registered->MinTime(0.05);
  if (runs > 1) registered->Repetitions(runs)->ReportAggregatesOnly(true);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::ClearRegisteredBenchmarks();
  // One repetition produces no median aggregate, and medianNs would still be -1.
  return runs > 1 ? reporter.medianNs : reporter.last;
}

// done() is tested before the deadline, so a condition that holds late still counts as success.
// The short limit on each turn brings the loop back to both tests when no event arrives, as when
// another thread sets the flag that done() reads.
void PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  EventLoop& loop = EventLoop::Current();
  while (!done()) {
    if (Clock::now() > deadline) throw std::runtime_error("benchmark timed out");
    loop.RunOne(std::chrono::milliseconds(20));
  }
}

double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Reads the clock of another, running thread; it must not have been joined yet, since its handle
// is used.
double ThreadCpuSeconds(std::thread& thread) {
  clockid_t clock{};
  timespec now{};
  // pthread_getcpuclockid returns its error instead of setting errno, so Fail would have nothing
  // reliable to print.
  if (::pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
      ::clock_gettime(clock, &now) != 0)
    throw std::runtime_error("no processor clock for the thread");
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::size_t CurrentRssBytes() {
  return StatusKilobytes("VmRSS:");
}

std::size_t PeakRssBytes() {
  return StatusKilobytes("VmHWM:");
}

namespace raw {

int Listen(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `sa` is still 0, which lets the system pick a free one; getsockname then tells
  // which.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Fail("bind");
  if (::listen(fd, 1024) != 0) Fail("listen");
  socklen_t length = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) Fail("getsockname");
  port = ntohs(sa.sin_port);
  return fd;
}

int Accept(int listener) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) Fail("accept");
  NoDelay(fd);
  return fd;
}

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) Fail("connect");
  NoDelay(fd);
  return fd;
}

void SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error, where SIGPIPE would end the whole
    // program. A send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("send");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Returns false when the peer closes before `size` bytes have come, even if some were already
// stored; errors throw.
bool ReceiveExactly(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("recv");
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void Close(int fd) {
  if (fd >= 0) ::close(fd);
}

namespace {

class RawPingPong final : public RoundTripPeer {
 public:
  explicit RawPingPong(std::size_t bytes) : message_(bytes, 'p') {
    int port = 0;
    listener_ = Listen(port);
    // The socket listens before this thread starts, so the Connect below succeeds even if Accept
    // has not been reached: the connection waits in the backlog.
    echo_ = std::thread([this, bytes] {
      const int fd = Accept(listener_);
      std::vector<char> buffer(bytes);
      while (ReceiveExactly(fd, buffer.data(), buffer.size())) SendAll(fd, buffer.data(), bytes);
      Close(fd);
    });
    fd_ = Connect(port);
  }
  ~RawPingPong() override {
    Close(fd_);  // the echo sees the end of the stream and ends
    echo_.join();
    Close(listener_);
  }
  void RoundTrip() override {
    SendAll(fd_, message_.data(), message_.size());
    ReceiveExactly(fd_, message_.data(), message_.size());
  }

 private:
  std::vector<char> message_;
  int listener_ = -1;
  int fd_ = -1;
  std::thread echo_;
};

}  // namespace

std::unique_ptr<RoundTripPeer> PingPong(std::size_t bytes) {
  return std::make_unique<RawPingPong>(bytes);
}

// Both buffers must hold `bytes`, which must be at least 1 because the last byte is compared at
// the end. 2,500,000 bytes go out as two writes of 1,000,000 and one of 500,000.
double BigTransfer(const char* data, char* into, std::size_t bytes) {
  constexpr std::size_t kWrite = 1000000;
  constexpr std::size_t kRead = 256 * 1024;
  int port = 0;
  const int listener = Listen(port);
  Clock::time_point end;
  std::thread receiver([&] {
    const int fd = Accept(listener);
    std::size_t got = 0;
    while (got < bytes) {
      const ssize_t n = ::recv(fd, into + got, std::min(kRead, bytes - got), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // The clock stops when the receiver has the data, not when the last send returns, which may
    // leave bytes in socket buffers. The join below makes `end` readable on the calling thread.
    end = Clock::now();
    Close(fd);
  });
  const int fd = Connect(port);
  const auto start = Clock::now();
  for (std::size_t at = 0; at < bytes; at += kWrite)
    SendAll(fd, data + at, std::min(kWrite, bytes - at));
  receiver.join();
  Close(fd);
  Close(listener);
  if (into[bytes - 1] != data[bytes - 1]) throw std::runtime_error("raw TCP lost bytes");
  return MegabytesPerSecond(static_cast<double>(bytes),
                            std::chrono::duration<double>(end - start).count());
}

}  // namespace raw

}  // namespace tolvern::bench
