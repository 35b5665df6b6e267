// The machine's own floor: blocking TCP on loopback and memcpy.
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "keys.h"
#include "measure.h"
#include "table.h"

namespace tolvern::bench {
namespace {

// Times loopback TCP and a plain memory copy in four benchmark functions, each of which adds its
// rows to the table it is given. Round trips are reported as median and p99 latency; the batched,
// bulk and copy runs each report the median rate of repeated runs. The functions share no state
// beyond these sizes, and buffers and the ping-pong peer are set up before timing, except where
// allocation is itself measured. The registrations at the end attach each function to a row name
// and number.
constexpr std::size_t kPingPongBytes = 64;
constexpr std::size_t kBatchBytes = 256 * 1024;               // what one send() hands over
constexpr std::size_t kStreamBytes = std::size_t{256} << 20;  // bytes per throughput run
constexpr std::size_t kBigBytes = std::size_t{100} << 20;     // 100 MiB

// Both rows come from one set of round trips over one peer, so median and p99 describe the same
// sample.
void RawPingPong(Table& table) {
  const auto peer = raw::PingPong(kPingPongBytes);
  const Latency latency = MeasureRoundTrips(Scaled(20000, 200), [&] { peer->RoundTrip(); });
  table.Add({"Baselines", keys::kRawPingPongMedian, "raw TCP ping-pong 64 B, median",
             latency.median, "us", Better::kLower});
  table.Add({"Baselines", keys::kRawPingPongP99, "raw TCP ping-pong 64 B, p99", latency.p99, "us",
             Better::kLower});
}

/// Messages of `size` bytes per second through one loopback connection, written in batches of
/// 64 KiB and counted by a receiver on another thread.
double RawBatchedRun(std::size_t size) {
  // Integer division keeps whole messages in a batch: 1,000 B gives 262 messages, or 262,000
  // bytes, and 1,024 batches before scaling. As total is then a multiple of size, total / size
  // below is exact.
  const std::size_t perBatch = kBatchBytes / size;
  const auto batches = static_cast<std::size_t>(Scaled(kStreamBytes / (perBatch * size), 4));
  const std::size_t total = batches * perBatch * size;
  int port = 0;
  const int listener = raw::Listen(port);
  Clock::time_point end;
  // Reading needs its own thread: a blocking send stalls once the socket buffers are full, long
  // before a whole run has been written.
  std::thread receiver([&] {
    const int fd = raw::Accept(listener);
    std::vector<char> buffer(256 * 1024);
    std::size_t got = 0;
    while (got < total) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    end = Clock::now();
    raw::Close(fd);
  });
  const int fd = raw::Connect(port);
  std::vector<char> batch(perBatch * size, 'm');
  const auto start = Clock::now();
  for (std::size_t i = 0; i < batches; ++i) raw::SendAll(fd, batch.data(), batch.size());
  // The join must precede the use of end, which the receiver writes without a lock. Ending the
  // span there also counts delivery, not just handing bytes to the kernel.
  receiver.join();
  raw::Close(fd);
  raw::Close(listener);
  return PerSecond(static_cast<double>(total / size),
                   std::chrono::duration<double>(end - start).count());
}

void RawBatched(Table& table) {
  table.Add({"Baselines", keys::kRawBatched64, "raw TCP batched writes, 64 B messages",
             MedianOfRuns([] { return RawBatchedRun(64); }), "msg/s"});
  table.Add({"Baselines", keys::kRawBatched1000, "raw TCP batched writes, 1,000 B messages",
             MedianOfRuns([] { return RawBatchedRun(1000); }), "msg/s"});
}

void RawBig(Table& table) {
  std::unique_ptr<char[]> from(new char[kBigBytes]);
  std::unique_ptr<char[]> to(new char[kBigBytes]);
  // Writing both buffers first keeps page faults out of the timed transfers.
  std::memset(from.get(), 'x', kBigBytes);
  std::memset(to.get(), 0, kBigBytes);
  table.Add({"Baselines", keys::kRawBig, "raw TCP 100 MiB in 1 MB writes",
             MedianOfRuns([&] { return raw::BigTransfer(from.get(), to.get(), kBigBytes); }),
             "MB/s", Better::kHigher, keys::kMemcpy});
}

void Memcpy(Table& table) {
  std::unique_ptr<char[]> from(new char[kBigBytes]);
  std::unique_ptr<char[]> to(new char[kBigBytes]);
  std::memset(from.get(), 'x', kBigBytes);
  std::memset(to.get(), 0, kBigBytes);  // fault the pages in: memcpy alone is measured
  const double rate = MedianOfRuns([&] {
    const auto start = Clock::now();
    std::memcpy(to.get(), from.get(), kBigBytes);
    const double seconds = SecondsSince(start);
    if (to[kBigBytes - 1] != 'x') throw std::runtime_error("memcpy lost its bytes");
    // Changes the source between runs; the check above reads the last byte, so it still holds.
    ++from[0];
    return MegabytesPerSecond(static_cast<double>(kBigBytes), seconds);
  });
  table.Add({"Baselines", keys::kMemcpy, "memcpy 100 MiB", rate, "MB/s"});

  // The same copy into memory just allocated, as a receiver that builds a new 100 MiB text
  // must: the system maps every page in on first touch.
  const double fresh = MedianOfRuns([&] {
    const auto start = Clock::now();
    // Allocated inside the timed span and left uninitialised, so the copy makes the first touch.
    // It is freed after the time is taken.
    std::unique_ptr<char[]> into(new char[kBigBytes]);
    std::memcpy(into.get(), from.get(), kBigBytes);
    const double seconds = SecondsSince(start);
    if (into[kBigBytes - 1] != 'x') throw std::runtime_error("memcpy lost its bytes");
    return MegabytesPerSecond(static_cast<double>(kBigBytes), seconds);
  });
  table.Add({"Baselines", keys::kMemcpyFresh, "memcpy 100 MiB into new memory", fresh, "MB/s",
             Better::kHigher, keys::kMemcpy});
}

}  // namespace

TOLVERN_BENCH_ROW(100, "raw.pingpong", RawPingPong);
TOLVERN_BENCH_ROW(110, "raw.batched", RawBatched);
TOLVERN_BENCH_ROW(150, "memcpy", Memcpy);
TOLVERN_BENCH_ROW(160, "raw.big", RawBig);

}  // namespace tolvern::bench
