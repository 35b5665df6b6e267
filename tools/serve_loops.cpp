// `tolvern serve --threads N`: a ServeHost on each of N loops sharing the port, their lines
// written whole to the tool's streams, the statistics summed over the loops.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "serve_host.h"
#include "system.h"
#include "tolvern/tolvern.h"

namespace tolvern::tool {
namespace {

/// The lines of several loops' events, each written whole to the tool's streams.
class SharedOutput {
 public:
  explicit SharedOutput(Events& events) : events_(events) {}
  void Write(const std::string& text, bool error) {
    const std::lock_guard<std::mutex> lock(mutex_);
    events_.Emit(text, error);
  }

 private:
  std::mutex mutex_;
  Events& events_;  // its streams, written by one thread at a time
};

/// One loop's lines, gathered while its loop handles what is ready and written in one go
/// after it (a line per call at a high rate would otherwise be a write per call).
class LoopLines : public std::enable_shared_from_this<LoopLines> {
 public:
  explicit LoopLines(SharedOutput& output) : output_(output) {}
  void Add(const std::string& line, bool error) {
    if (error) {  // warnings keep their place among the lines
      Flush();
      output_.Write(line, true);
      return;
    }
    pending_ += line;
    if (posted_) return;
    posted_ = true;
    EventLoop::Current().Post([weak = weak_from_this()] {
      if (const std::shared_ptr<LoopLines> self = weak.lock()) {
        self->posted_ = false;
        self->Flush();
      }
    });
  }
  void Flush() {
    if (pending_.empty()) return;
    output_.Write(pending_, false);
    pending_.clear();
  }

 private:
  SharedOutput& output_;
  std::string pending_;
  bool posted_ = false;
};

/// What each loop of `serve --threads N` holds; made and dropped on its thread.
struct LoopServe {
  std::shared_ptr<LoopLines> lines;
  std::unique_ptr<Events> events;
  std::unique_ptr<ServeHost> host;  // on loop 0 also the cluster's hub and --forward
};

}  // namespace

int ServeOnLoops(const CommandLine& line, Events& events) {
  CheckRules(line);
  const std::optional<long long> capacity = RaiseCapacity();
  SharedOutput output(events);
  Events shown = events;  // the host's own lines (listening, statistics) go the same way
  shown.SetSink([&output](const std::string& text, bool error) { output.Write(text, error); });
  std::vector<LoopServe> loops(static_cast<std::size_t>(line.threads));
  ServerLoops server(line.threads);
  try {
    server.Start(
        line.address, line.port,
        [&](const std::shared_ptr<CServerSocket>& endpoint, int32_t index) {
          LoopServe& loop = loops[static_cast<std::size_t>(index)];
          loop.lines = std::make_shared<LoopLines>(output);
          loop.events = std::make_unique<Events>(events);
          loop.events->SetSink([lines = loop.lines](const std::string& text, bool error) {
            lines->Add(text, error);
          });
          loop.host = std::make_unique<ServeHost>(line, *loop.events, endpoint);
          loop.host->Attach();
        },
        [&](const std::shared_ptr<CServerSocket>&, int32_t index) {
          LoopServe& loop = loops[static_cast<std::size_t>(index)];
          loop.host.reset();  // leaves the cluster cleanly
          if (loop.lines) loop.lines->Flush();
        });
  } catch (const Error& e) {
    throw ListenFailure(line, e);
  }
  std::string address, port;
  server.RunOn(0, [&](const std::shared_ptr<CServerSocket>& endpoint) {
    address = endpoint->GetServerAddress();
    port = endpoint->GetServerPort();
    loops[0].host->StartExtras();
  });
  shown.Listening(address, port, capacity, TlsText(ServeTls(line)));

  const auto printStats = [&] {
    shown.Stats(server.GetStatistics().total);
    server.RunOn(0, [&](const std::shared_ptr<CServerSocket>&) {
      loops[0].host->PrintClusterStats();
      loops[0].lines->Flush();
    });
  };
  os::CatchInterrupts();
  Clock::time_point nextStats = Clock::now() + line.stats.value_or(kDefaultStatsPeriod);
  int32_t ended = -1;
  std::optional<std::string> refused;
  while (!os::Interrupted() && ended < 0 && !refused) {
    EventLoop::Current().RunOne(std::chrono::milliseconds(100));  // an interrupt within 0.1 s
    for (int32_t i = 0; i < line.threads && ended < 0; ++i)
      if (!server.Running(i)) ended = i;
    if (line.redis)
      server.RunOn(0, [&](const std::shared_ptr<CServerSocket>&) {
        refused = loops[0].host->ClusterRefused();
      });
    if (line.stats && Clock::now() >= nextStats) {
      nextStats = Clock::now() + *line.stats;
      printStats();
    }
  }
  for (int32_t i = 0; i < line.threads; ++i)
    server.RunOn(i, [&](const std::shared_ptr<CServerSocket>&) {
      loops[static_cast<std::size_t>(i)].host->SweepIfDue();
    });
  if (line.stats) printStats();
  std::string why;
  if (ended >= 0) {
    why = "the thread of loop " + std::to_string(ended) + " ended";
    try {
      if (const std::exception_ptr failure = server.Failure(ended)) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      why += ": " + std::string(e.what());
    } catch (...) {
    }
  }
  server.Stop();
  if (refused) throw Failure(exitcode::kBadInput, "cannot join the cluster: " + *refused);
  if (ended >= 0) throw Failure(exitcode::kFailure, why);
  return exitcode::kOk;
}

}  // namespace tolvern::tool
