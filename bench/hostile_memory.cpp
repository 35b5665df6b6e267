// What hostile peers can make a server endpoint hold, with every bound at its default: the
// server runs on this program's main thread and 100 attackers on threads of their own (plain
// blocking sockets, a few kB each), for a given time, while the resident memory of the process
// is sampled. Attackers whose connection the server closes connect again, as an attacker would.
//
//   tolvern_hostile_memory ATTACK [--peers N] [--seconds S]     (defaults: 100 peers, 20 s)
//
// ATTACK is one of
//   endless   each peer sends one frame that never ends (the partial-frame bounds);
//   noread    each peer sends a call every 10 ms and never reads the 64 KiB replies (the
//             outgoing bounds);
//   flood     each peer floods 10-byte messages at a host that spends 1 ms on each (the
//             pending bounds).
// It prints the peak resident memory, the statistics that show the bounds at work, and the sum
// of the server's totals at their defaults, which no attack should pass by more than a few MiB
// per connection. One attack per run, so that each peak is its own.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "measure.h"
#include "tolvern/tolvern.h"

using namespace tolvern;
using namespace tolvern::bench;
using namespace std::chrono_literals;

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// The server's totals at their defaults: partial frames 1 GiB, pending 512 MiB, unsent 1 GiB.
constexpr double kTotalsSum = 2.5 * 1024 * kMiB;

struct Options {
  std::string attack;
  int peers = 100;
  double seconds = 20;
};

Options Read(int argc, char** argv) {
  Options o;
  if (argc < 2) throw std::runtime_error("usage: tolvern_hostile_memory endless|noread|flood");
  o.attack = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--peers") {
      o.peers = std::atoi(argv[i + 1]);
    } else if (name == "--seconds") {
      o.seconds = std::atof(argv[i + 1]);
    } else {
      throw std::runtime_error("unknown option " + name);
    }
  }
  if (o.attack != "endless" && o.attack != "noread" && o.attack != "flood")
    throw std::runtime_error("no attack " + o.attack);
  return o;
}

/// What one attacker sends, again and again, on a connection it opens anew whenever the server
/// closes it.
std::string Payload(const std::string& attack) {
  if (attack == "endless") return std::string(64 << 10, 'x');
  std::string batch;
  if (attack == "noread") {
    CRPC call;
    call.SetRPCID(7);
    const std::string stream = call.CreateRPCStream();
    char head[16];
    std::snprintf(head, sizeof head, "<!%05d%c", 1, '0');
    batch = head + stream + "!>";  // one call at a time, paced below
  } else {
    while (batch.size() < (16 << 10)) batch += "<!010010x!>";
  }
  return batch;
}

void Attack(int port, const std::string& attack, const std::atomic<bool>& stop,
            std::atomic<int64_t>& reconnects) {
  const std::string payload = Payload(attack);
  while (!stop) {
    int fd = -1;
    try {
      fd = raw::Connect(port);
      if (attack == "endless") raw::SendAll(fd, "<!010010", 8);
      while (!stop) {
        raw::SendAll(fd, payload.data(), payload.size());
        // Calls come no faster than a host answers them, so what piles up is the replies.
        if (attack == "noread") std::this_thread::sleep_for(10ms);
      }
    } catch (const std::exception&) {  // closed by the server: again
      ++reconnects;
    }
    if (fd >= 0) raw::Close(fd);
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

int main(int argc, char** argv) try {
  const Options options = Read(argc, argv);
  auto server = CServerSocket::Create();
  const std::string reply(64 << 10, 'r');
  server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
    call->SetReturnString(reply);
    server->ReplyRPC(call);
  };
  server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>&) {
    const auto until = Clock::now() + 1ms;  // a slow host
    while (Clock::now() < until) {
    }
  };
  int port = 0;
  for (int attempt = 0; port == 0 && attempt < 50; ++attempt) {
    const int candidate = 20000 + static_cast<int>(Clock::now().time_since_epoch().count() % 12000);
    try {
      server->Listen("127.0.0.1", candidate);
      port = candidate;
    } catch (const Error&) {
    }
  }
  if (port == 0) throw std::runtime_error("no free port");
  Timer raise = EventLoop::Current().Every(1ms, [&] { server->RaiseMessages(); });

  const std::size_t before = CurrentRssBytes();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reconnects{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < options.peers; ++i)
    attackers.emplace_back(Attack, port, options.attack, std::cref(stop), std::ref(reconnects));

  Statistics most;
  int64_t mostPending = 0, mostHeld = 0, mostQueued = 0;
  const auto until = Clock::now() + std::chrono::duration<double>(options.seconds);
  auto nextLook = Clock::now();
  while (Clock::now() < until) {
    EventLoop::Current().RunOne(10ms);
    if (Clock::now() < nextLook) continue;
    nextLook = Clock::now() + 100ms;
    most = server->GetStatistics();
    mostPending = std::max(mostPending, most.pendingBytes);
    mostHeld = std::max(mostHeld, most.heldBytes);
    mostQueued = std::max(mostQueued, most.queuedMemory);
    server->ClearStaleClientSockets();
  }
  const std::size_t peak = PeakRssBytes();
  std::printf(
      "%s, %d peers, %.0f s: peak resident %.0f MiB (%.0f MiB at the start; the totals' sum "
      "%.0f MiB); most pending %.0f MiB, held %.0f MiB, unsent %.0f MiB; closed at the "
      "partial-frame total %lld, at the outgoing bound %lld, at the outgoing total %lld; "
      "%lld reconnects\n",
      options.attack.c_str(), options.peers, options.seconds, peak / kMiB, before / kMiB,
      kTotalsSum / kMiB, mostPending / kMiB, mostHeld / kMiB, mostQueued / kMiB,
      static_cast<long long>(most.closedAtBufferBound),
      static_cast<long long>(most.closedAtQueueBound),
      static_cast<long long>(most.closedAtTotalQueueBound),
      static_cast<long long>(reconnects.load()));
  std::fflush(stdout);
  std::_Exit(0);  // the attackers may be blocked in a send
} catch (const std::exception& e) {
  std::fprintf(stderr, "tolvern_hostile_memory: %s\n", e.what());
  return 1;
}
