// One server on several loops (ServerLoops): many callers against 1, 2 and 4 loops beside the
// raw epoll server on one thread and on as many threads as the loops (each kind in turns within
// every run), the tool's `serve --threads 4` beside them, and a broadcast to 1,000 clients from
// one loop of 1 and of 4.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "callers_support.h"
#include "endpoint_support.h"
#include "measure.h"
#include "server_process.h"
#include "table.h"
#include "tolvern/tolvern.h"

// Measures call and broadcast throughput on loopback servers and adds the medians of the runs to
// the table. The callers rows start all their servers before the first timing, drive them in a
// rotating order through one warm-up run and the recorded runs, and stop the endpoints before any
// row is added. The raw servers are built from a reply captured from an endpoint, so the endpoints
// must be listening first. The broadcast rows instead build and stop a fresh set of loops for each
// measurement. Ports are drawn at random and drawn again when one is taken.
extern char** environ;

namespace tolvern::bench {
namespace {

constexpr int kCallerThreads = 8;  // the load generator's threads, for every kind alike
constexpr int kBroadcastReaders = 6;
constexpr int32_t kBroadcastID = 1001;

/// Starts `loops` loops on a free port below 32768, each answering call 7 with its parameter.
int StartCallLoops(ServerLoops& loops) {
  thread_local std::mt19937 random{std::random_device{}()};
  // Both ends are included. Staying below 32768, where Linux's default range for outgoing
  // connections begins, keeps the callers' own sockets from occupying the port picked here.
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int tries = 1;; ++tries) {
    const int port = pick(random);
    try {
      loops.Start("127.0.0.1", port, [](const std::shared_ptr<CServerSocket>& server, int32_t) {
        // The handler is stored in the server itself, so it holds a plain pointer; a captured
        // shared_ptr would make the server own itself and keep it from being freed.
        server->SocketRPCReceive = [s = server.get()](const std::shared_ptr<CRPC>& call) {
          call->SetReturnString(call->ParamValues()->Item(1));
          s->ReplyRPC(call);
        };
      });
      return port;
    } catch (const Error& e) {
      // Only a taken port leads to another pick, and the 100th failure is thrown as well; any
      // other error goes to the caller at once.
      if (e.Number() != errc::kAddressInUse || tries >= 100) throw;
    }
  }
}

/// `tolvern serve --threads N -q` in a process of its own, its output thrown away.
class ToolServe {
 public:
  // Tries up to 20 ports. The loop goes on only while pid_ is 0, which holds after a failed try
  // because WaitUntilListening clears it for a child that ended and End clears it for one that ran
  // but did not listen in time. The destructor does not run when a constructor throws, so no child
  // may be left by then.
  ToolServe(const std::string& tool, int threads) {
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int tries = 0; tries < 20 && pid_ == 0; ++tries) {
      port_ = pick(random);
      Spawn(tool, threads);
      if (WaitUntilListening()) return;
      End();
    }
    throw std::runtime_error("tolvern serve did not start listening");
  }
  ~ToolServe() { End(); }
  ToolServe(const ToolServe&) = delete;
  ToolServe& operator=(const ToolServe&) = delete;
  int Port() const { return port_; }

 private:
  void Spawn(const std::string& tool, int threads) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only descriptor 1 is redirected, which keeps the child's output out of the table this
    // program prints on the same stream; standard error stays inherited.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{
        tool, "serve", "-q", "--port", std::to_string(port_), "--threads", std::to_string(threads)};
    std::vector<char*> argv;
    // These pointers lead into the strings of `args`, so that vector must be complete before this
    // loop and stay unchanged until posix_spawn returns.
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
  }
  bool WaitUntilListening() {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child runs and its pid once it has ended and
      // been reaped. pid_ is then cleared so that End cannot signal a number the system may have
      // given to another process.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // it ended: the port was taken
        pid_ = 0;
        return false;
      }
      try {
        // A connection that succeeds is the sign of readiness, and it is closed at once;
        // raw::Connect throws while nothing listens, which leads to the 20 ms pause and another
        // try.
        raw::Close(raw::Connect(port_));
        return true;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // it is starting
      }
    }
    return false;
  }
  // Waits for the child after SIGTERM, so that it is reaped and its port released on return.
  // Clearing pid_ makes a second call, such as the destructor's, do nothing.
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  pid_t pid_ = 0;
  int port_ = 0;
};

/// The endpoint's reply to one request of `request`'s bytes, from a server at `port`.
std::string ReplyOf(int port, const std::string& request) {
  std::string reply;
  const int fd = raw::Connect(port);
  raw::SendAll(fd, request.data(), request.size());
  char chunk[4096];
  // One reply may arrive in several pieces, so reading goes on until the collected bytes end a
  // frame; a closed connection or an error before that throws.
  while (!EndsFrame(reply)) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) throw std::runtime_error("the endpoint did not answer");
    reply.append(chunk, static_cast<std::size_t>(got));
  }
  raw::Close(fd);
  return reply;
}

void CallersOnLoops(Table& table, int callers) {
  const std::string request = RequestFrame(std::string(64, 'p'));
  const std::vector<int> counts{1, 2, 4};
  std::vector<std::unique_ptr<ServerLoops>> loops;
  std::vector<int> loopPorts;
  for (const int n : counts) {
    loops.push_back(std::make_unique<ServerLoops>(n));
    loopPorts.push_back(StartCallLoops(*loops.back()));
  }
  // The reply is taken once, from the server with one loop, and handed to each raw server, so the
  // raw kinds need the loops to be running already.
  const std::string reply = ReplyOf(loopPorts.front(), request);
  std::vector<std::unique_ptr<RawEpollServer>> raws;
  for (const int n : counts) raws.push_back(std::make_unique<RawEpollServer>(reply, n));
  std::unique_ptr<ToolServe> tool;
#ifdef TOLVERN_BENCH_TOOL
  // Without the tool, or with 1,000 callers, the pointer stays null and its turn in the loop below
  // is passed over, leaving its figures empty.
  if (callers == 100) tool = std::make_unique<ToolServe>(TOLVERN_BENCH_TOOL, 4);
#endif
  const CallersShape shape{callers, kCallerThreads};
  // At the --quick scale of 0.02 this gives 4,000 calls for 100 callers and 6,000 for 1,000; 2,000
  // is the floor for smaller scales.
  const int64_t calls = Scaled(callers == 100 ? 200000 : 300000, 2000);
  // Kinds 0 to 2 are the raw servers, 3 to 5 the loops and 6 the tool, with the thread counts in
  // the order of `counts`. Kind 4, for example, is 2 loops, at loopPorts[1].
  const std::size_t kinds = 2 * counts.size() + 1;
  std::vector<CallsFigures> figures(kinds);
  const int runs = CurrentSettings().runs;
  const auto none = [] { return 0.0; };
  for (int r = -1; r < runs; ++r) {  // run -1 warms up
    for (std::size_t k = 0; k < kinds; ++k) {
      // Run -1 starts with kind 0, run 0 with kind 1 and so on, so a machine that slows down
      // during a run does not hit the same kind each time. Adding 1 also keeps the cast from
      // seeing a negative number.
      const std::size_t kind = (k + static_cast<std::size_t>(r + 1)) % kinds;  // a new order
      if (kind < counts.size()) {
        DriveAndMeasure(raws[kind]->Port(), request, calls, shape, r >= 0, figures[kind],
                        [&raw = *raws[kind]] { return raw.CpuSeconds(); });
      } else if (kind < 2 * counts.size()) {
        DriveAndMeasure(loopPorts[kind - counts.size()], request, calls, shape, r >= 0,
                        figures[kind], none);
      } else if (tool) {
        DriveAndMeasure(tool->Port(), request, calls, shape, r >= 0, figures[kind], none);
      }
    }
  }
  tool.reset();
  for (auto& l : loops) l->Stop();

  const std::string who = WithThousands(callers) + " callers";
  const std::string shapeText = ", " + std::to_string(kCallerThreads) + " caller threads";
  const std::string prefix = "loops.callers" + std::to_string(callers);
  const char* section = "Loops";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const std::string n = std::to_string(counts[i]);
    table.Add(
        {section, prefix + ".raw" + n,
         who + ", raw epoll server on " + n + (counts[i] == 1 ? " thread" : " threads") + shapeText,
         Median(figures[i].rates), "calls/s", Better::kHigher,
         i == 0 ? std::string() : prefix + ".raw1"});
  }
  for (std::size_t i = 0; i < counts.size(); ++i) {
    const std::string n = std::to_string(counts[i]);
    const CallsFigures& f = figures[counts.size() + i];
    const std::string label = who + ", " + n + (counts[i] == 1 ? " loop" : " loops") + shapeText;
    const bool four = counts[i] == 4 && callers == 100;
    table.Add({section, prefix + ".loops" + n, label, Median(f.rates), "calls/s", Better::kHigher,
               prefix + ".raw1", four ? 2.5 : (counts[i] == 1 ? 0.8 : 0.0)});
    // With one loop this row would repeat the comparison above, whose reference is already the raw
    // server on one thread.
    if (counts[i] > 1)
      table.Add({section, prefix + ".loops" + n + ".vsraw", label + ", vs raw on as many threads",
                 Median(f.rates), "calls/s", Better::kHigher, prefix + ".raw" + n,
                 four ? 0.8 : 0.0});
    table.Add({section, prefix + ".loops" + n + ".median", label + ", median", Median(f.medians),
               "us", Better::kLower});
    table.Add({section, prefix + ".loops" + n + ".p99", label + ", p99", Median(f.p99s), "us",
               Better::kLower});
  }
  if (callers != 100) return;
  const CallsFigures& served = figures.back();
  // For 100 callers the rates are empty only when no tool was built in, since a tool that fails to
  // start throws before the first run.
  if (served.rates.empty()) {
    table.Skip(section, who + ", tolvern serve --threads 4", "the tool is not built");
    return;
  }
  table.Add({section, prefix + ".tool4", who + ", tolvern serve --threads 4 -q" + shapeText,
             Median(served.rates), "calls/s", Better::kHigher, prefix + ".raw1", 2.5});
  table.Add({section, prefix + ".tool4.vsraw",
             who + ", tolvern serve --threads 4 -q, vs raw on 4 threads", Median(served.rates),
             "calls/s", Better::kHigher, prefix + ".raw4", 0.8});
}

void Callers100(Table& table) {
  CallersOnLoops(table, 100);
}
void Callers1000(Table& table) {
  CallersOnLoops(table, 1000);
}

/// Deliveries per second of `count` broadcasts of 64 B from loop 0's host (100 per turn of its
/// loop) to `clients` client endpoints spread over `loopCount` loops, read by
/// kBroadcastReaders threads.
double LoopsBroadcastRun(int loopCount, int clients, int64_t count) {
  ServerLoops loops(loopCount);
  std::atomic<int> accepted{0};
  std::shared_ptr<CServerSocket> first;  // loop 0's thread only
  const int port = [&] {
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int tries = 1;; ++tries) {
      const int p = pick(random);
      try {
        loops.Start(
            "127.0.0.1", p,
            [&](const std::shared_ptr<CServerSocket>& server, int32_t loop) {
              if (loop == 0) first = server;
              // Every loop's server counts into the same number from its own thread, hence the
              // atomic.
              server->SocketAccept = [a = &accepted](const std::string&, int16_t,
                                                     const std::string&) { ++*a; };
            },
            [&](const std::shared_ptr<CServerSocket>&, int32_t loop) {
              if (loop == 0) first.reset();
            });
        return p;
      } catch (const Error& e) {
        if (e.Number() != errc::kAddressInUse || tries >= 100) throw;
      }
    }
  }();
  const std::string text(64, 'b');
  // A batch of 100 per turn of loop 0, then the next batch posted behind what came meanwhile.
  struct Sender {
    // Points at the variable `first` instead of copying it, so the thread that creates the sender
    // does not touch a pointer that belongs to loop 0; it is read only in Next, on that loop.
    std::shared_ptr<CServerSocket>* server;
    LoopHandle handle;
    std::string text;
    int64_t left;
    // The posted task carries `self`, which keeps the sender alive between turns; after the last
    // batch nothing is posted and it is freed. A count of 3,000 takes 30 turns, and a count of 60
    // ends in the first.
    void Next(const std::shared_ptr<Sender>& self) {
      for (int i = 0; i < 100 && left > 0; ++i, --left) (*server)->SendMessage(kBroadcastID, text);
      if (left > 0) handle.Post([self] { self->Next(self); });
    }
  };
  // All clients get the same port. The first function holds once each of them has been accepted,
  // since a broadcast sent earlier would miss those still connecting.
  const double result = MeasureBroadcast(
      std::vector<int>(static_cast<std::size_t>(clients), port), count,
      [&] { return accepted.load() == clients; },
      [&] {
        auto sender = std::make_shared<Sender>(Sender{&first, loops.Handle(0), text, count});
        loops.Handle(0).Post([sender] { sender->Next(sender); });
      },
      nullptr, kBroadcastReaders);
  // Stops the loops while `accepted` and `first` still exist: the handlers refer to both, and
  // being declared after `loops` they are destroyed before it.
  loops.Stop();
  return result;
}

void LoopsBroadcast(Table& table) {
  const int64_t count = Scaled(3000, 20);
  std::vector<double> one, four;
  const int runs = CurrentSettings().runs;
  for (int r = -1; r < runs; ++r) {  // in turns; run -1 warms up
    // Both loop counts are measured back to back in each run, so a drift in the machine's speed
    // affects the two medians alike.
    const double a = LoopsBroadcastRun(1, 1000, count);
    const double b = LoopsBroadcastRun(4, 1000, count);
    if (r < 0) continue;
    one.push_back(a);
    four.push_back(b);
  }
  const std::string shape =
      ", 100 per turn of loop 0, " + std::to_string(kBroadcastReaders) + " reading threads";
  table.Add({"Loops", "loops.broadcast1000.loops1",
             "Broadcast 64 B to 1,000 clients, 1 loop" + shape, Median(one), "deliveries/s"});
  table.Add({"Loops", "loops.broadcast1000.loops4",
             "Broadcast 64 B to 1,000 clients, 4 loops" + shape, Median(four), "deliveries/s",
             Better::kHigher, "loops.broadcast1000.loops1", 2.0});
}

}  // namespace

// main looks for the --rows pattern anywhere in a name, so loops.callers100 selects the
// 1,000-caller row too; end the pattern with $ to run this one alone.
TOLVERN_BENCH_ROW(450, "loops.callers100", Callers100);
TOLVERN_BENCH_ROW(451, "loops.callers1000", Callers1000);
TOLVERN_BENCH_ROW(452, "loops.broadcast", LoopsBroadcast);

}  // namespace tolvern::bench
