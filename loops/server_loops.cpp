// ServerLoops: the threads of a server on several loops, each with its EventLoop, its endpoint
// and its member of the group.
#include "tolvern/server_loops.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "tolvern/error.h"
#include "tolvern/server_socket.h"

namespace tolvern {

namespace {

constexpr int32_t kMostLoops = 1024;

/// Breaks the cycles a host's handlers may make by holding their endpoint.
void ClearHandlers(CServerSocket& server) noexcept {
  server.SocketConnect = nullptr;
  server.SocketClose = nullptr;
  server.SocketAccept = nullptr;
  server.SocketClientClose = nullptr;
  server.SocketMSGReceive = nullptr;
  server.SocketRPCReceive = nullptr;
  server.SocketMSGQueued = nullptr;
}

/// A function handed to a loop and the caller waiting for it.
struct LoopCall {
  // Goes from kQueued to kRunning to kDone on the loop, or from kQueued to kAbandoned when the
  // caller gives up, each under `mutex`. The posted call refers to the caller's function, so the
  // caller may leave just in kDone or kAbandoned.
  enum class State { kQueued, kRunning, kDone, kAbandoned };
  std::mutex mutex;
  std::condition_variable changed;
  State state = State::kQueued;
  std::exception_ptr error;
};

}  // namespace

struct detail::ServerLoopsImpl {
  /// One loop. The endpoint and member are its thread's alone; the rest is read by the host's
  /// thread under `mutex`.
  struct Loop {
    std::thread thread;
    std::shared_ptr<CServerSocket> server;  // the loop's thread only
    LoopMember member;                      // the loop's thread only
    LoopHandle handle;
    // True from a successful Listen until the EventLoop stops running; the teardown and closing
    // come after it turns false.
    bool running = false;
    std::exception_ptr failure;
  };
  /// How the loops' starts went.
  struct Startup {
    std::mutex mutex;
    std::condition_variable changed;
    // Counts the loops that failed as well as those that listen, or the wait in StartLoops would
    // not end after a failure.
    int32_t ready = 0;
    std::exception_ptr error;
  };

  ServerLoopsImpl(int32_t count, LoopAccepting accepting)
      : count(count), accepting(accepting), group(LoopGroup::Create(accepting)) {}

  void RunLoop(Loop& loop, int32_t index, const std::string& address, int32_t port,
               const ServerLoops::Setup& setup, const ServerLoops::Setup& teardown,
               Startup& startup);
  /// Starts loops [first, last) and waits until each listens or fails; the first failure.
  std::exception_ptr StartLoops(int32_t first, int32_t last, const std::string& address,
                                int32_t port, const ServerLoops::Setup& setup,
                                const ServerLoops::Setup& teardown);
  void StopAll() noexcept;
  void JoinAll() noexcept;
  Loop* At(int32_t index) const {
    return index >= 0 && index < static_cast<int32_t>(loops.size()) ? loops[index].get() : nullptr;
  }

  bool RunOn(int32_t index, const std::function<void(const std::shared_ptr<CServerSocket>&)>& fn,
             std::chrono::milliseconds timeout);

  const int32_t count;
  const LoopAccepting accepting;
  std::shared_ptr<LoopGroup> group;
  // Holds a type local to Start, so it is kept as void; the shared pointer still destroys it as
  // what it is.
  std::shared_ptr<void> started;  // the host's functions and the address, while loops run
  std::vector<std::unique_ptr<Loop>> loops;
  mutable std::mutex mutex;
};

void detail::ServerLoopsImpl::RunLoop(Loop& loop, int32_t index, const std::string& address,
                                      int32_t port, const ServerLoops::Setup& setup,
                                      const ServerLoops::Setup& teardown, Startup& startup) {
  EventLoop& events = EventLoop::Current();
  std::exception_ptr failure;
  bool listening = false;
  try {
    loop.server = CServerSocket::Create();
    // Joined before Listen, because the member decides through BeginListen which part this loop
    // has in accepting. The host's setup comes between them, so its handlers are in place before
    // the first connection.
    loop.member = group->JoinAs(loop.server, index);
    if (setup) setup(loop.server, index);
    // Used when setup set no handler of its own. It captures a plain pointer, as the endpoint owns
    // the handler and a shared pointer would keep the endpoint alive.
    if (!loop.server->SocketMSGQueued)
      loop.server->SocketMSGQueued = [server = loop.server.get()] { server->RaiseMessages(); };
    loop.server->Listen(address, port);
    listening = true;
    {
      // Published before `ready` goes up, so the host's thread finds the handle once Start has
      // returned.
      const std::lock_guard<std::mutex> lock(mutex);
      loop.handle = events.Handle();
      loop.running = true;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  {
    const std::lock_guard<std::mutex> lock(startup.mutex);
    ++startup.ready;
    if (failure && !startup.error) startup.error = failure;
    // Notified with the lock held: `startup` lives on the stack of StartLoops, which may return as
    // soon as the last loop lets the lock go. Nothing below may touch it.
    startup.changed.notify_all();
  }
  // A loop whose setup or Listen threw skips both the run and the teardown and goes on to the
  // closing steps.
  if (listening) {
    try {
      events.Run();
    } catch (...) {
      failure = std::current_exception();
    }
    {
      // Cleared before the teardown, so RunOn from other threads is refused while the endpoint is
      // taken apart.
      const std::lock_guard<std::mutex> lock(mutex);
      loop.running = false;
      loop.failure = failure;
    }
    if (teardown) {
      try {
        teardown(loop.server, index);
      } catch (...) {
        // The first failure is kept: an error from the teardown does not hide the one that ended
        // the loop.
        if (!failure) failure = std::current_exception();
      }
    }
  }
  // Leaves while the endpoint still exists, since Leave gives it back the relay it had before
  // joining.
  loop.member.Leave();
  if (loop.server) {
    try {
      loop.server->CloseServerSocket();
    } catch (...) {  // it closes as it goes
    }
    ClearHandlers(*loop.server);
    loop.server.reset();
  }
  const std::lock_guard<std::mutex> lock(mutex);
  loop.running = false;
  if (failure) loop.failure = failure;
}

std::exception_ptr detail::ServerLoopsImpl::StartLoops(int32_t first, int32_t last,
                                                       const std::string& address, int32_t port,
                                                       const ServerLoops::Setup& setup,
                                                       const ServerLoops::Setup& teardown) {
  Startup startup;
  for (int32_t i = first; i < last; ++i) {
    Loop& loop = *loops[static_cast<std::size_t>(i)];
    loop.thread = std::thread([this, &loop, i, &address, port, &setup, &teardown, &startup] {
      RunLoop(loop, i, address, port, setup, teardown, startup);
    });
  }
  std::unique_lock<std::mutex> lock(startup.mutex);
  // With 4 loops, Start calls this for [0, 1) and waits for 1, then for [1, 4) and waits for 3. An
  // empty range returns at once without an error.
  startup.changed.wait(lock, [&] { return startup.ready == last - first; });
  return startup.error;
}

void detail::ServerLoopsImpl::StopAll() noexcept {
  const std::lock_guard<std::mutex> lock(mutex);
  for (const auto& loop : loops) (void)loop->handle.Stop();
}

void detail::ServerLoopsImpl::JoinAll() noexcept {
  // `mutex` must not be held here, as each thread takes it in its last steps. The caller must not
  // be one of the loops: a thread that joins itself throws, and noexcept turns that into
  // termination. Testing joinable lets Wait and then Stop both come through here.
  for (const auto& loop : loops)
    if (loop->thread.joinable()) loop->thread.join();
}

ServerLoops::ServerLoops(int32_t loops, LoopAccepting accepting) {
  if (loops < 1 || loops > kMostLoops)
    throw Error(errc::kInvalidCall, "ServerLoops",
                "A server runs on 1 to " + std::to_string(kMostLoops) + " loops, not " +
                    std::to_string(loops));
  impl_ = std::make_shared<detail::ServerLoopsImpl>(loops, accepting);
}

ServerLoops::~ServerLoops() {
  Stop();
}

void ServerLoops::Start(const std::string& address, int32_t port, Setup setup, Setup teardown) {
  detail::ServerLoopsImpl& d = *impl_;
  if (!d.loops.empty()) throw Error(errc::kInvalidCall, "ServerLoops", "The loops run already");
  // Each run gets a new group, so one read through Group before Start is not the one the loops
  // join.
  d.group = LoopGroup::Create(d.accepting);
  for (int32_t i = 0; i < d.count; ++i)
    d.loops.push_back(std::make_unique<detail::ServerLoopsImpl::Loop>());
  // The host's functions and the address live here until every loop has ended.
  struct Started {
    std::string address;
    Setup setup, teardown;
  };
  auto started = std::make_shared<Started>(Started{address, std::move(setup), std::move(teardown)});
  // The loops' threads keep references to these after Start has returned, so Stop lets them go
  // after the join.
  d.started = started;
  // The first loop listens first: it binds the port (checking that nothing else holds it), or
  // is the one listener that accepts for all.
  std::exception_ptr error =
      d.StartLoops(0, 1, started->address, port, started->setup, started->teardown);
  if (!error)
    error = d.StartLoops(1, d.count, started->address, port, started->setup, started->teardown);
  if (!error) return;
  // Ends the loops that did start and empties `loops`, so Start may be called again after the
  // error.
  Stop();
  std::rethrow_exception(error);
}

void ServerLoops::Stop() noexcept {
  detail::ServerLoopsImpl& d = *impl_;
  d.StopAll();
  d.JoinAll();
  // Must follow the join, since destroying a joinable std::thread ends the process. The records go
  // with it: Running then answers false and Failure null for any index.
  d.loops.clear();
  d.started.reset();
}

void ServerLoops::Wait() {
  // Asks no loop to stop, but waits until each has ended; Stop then finds nothing left to join and
  // clears the records.
  impl_->JoinAll();
  Stop();
}

int32_t ServerLoops::Loops() const noexcept {
  return impl_->count;
}

bool ServerLoops::Running(int32_t loop) const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto* at = impl_->At(loop);
  return at && at->running;
}

std::exception_ptr ServerLoops::Failure(int32_t loop) const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto* at = impl_->At(loop);
  return at ? at->failure : nullptr;
}

LoopHandle ServerLoops::Handle(int32_t loop) const {
  const std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto* at = impl_->At(loop);
  return at ? at->handle : LoopHandle();
}

bool ServerLoops::RunOn(int32_t loop,
                        const std::function<void(const std::shared_ptr<CServerSocket>&)>& fn,
                        std::chrono::milliseconds timeout) {
  return impl_->RunOn(loop, fn, timeout);
}

bool detail::ServerLoopsImpl::RunOn(
    int32_t index, const std::function<void(const std::shared_ptr<CServerSocket>&)>& fn,
    std::chrono::milliseconds timeout) {
  Loop* const at = At(index);
  if (!at || !fn) return false;
  // Posting and waiting here would block the very thread that has to run it. The timeout plays no
  // part, and an exception goes straight to the caller.
  if (at->thread.get_id() == std::this_thread::get_id()) {  // on that loop already
    if (!at->server) return false;
    fn(at->server);
    return true;
  }
  LoopHandle handle;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!at->running) return false;
    handle = at->handle;
  }
  auto call = std::make_shared<LoopCall>();
  // `call` is shared because the posted function may outlive the caller's wait. `fn` is captured
  // by reference and is touched after the state check alone.
  const bool posted = handle.Post([call, at, &fn] {
    {
      const std::lock_guard<std::mutex> lock(call->mutex);
      if (call->state == LoopCall::State::kAbandoned) return;  // the caller has gone: so has fn
      call->state = LoopCall::State::kRunning;
    }
    try {
      if (at->server) fn(at->server);
    } catch (...) {
      call->error = std::current_exception();
    }
    const std::lock_guard<std::mutex> lock(call->mutex);
    call->state = LoopCall::State::kDone;
    call->changed.notify_all();
  });
  if (!posted) return false;
  std::unique_lock<std::mutex> lock(call->mutex);
  // The timeout limits the wait for the start, not the run. With 100 ms, a function that starts at
  // 90 and takes 500 still returns true at about 590; one not yet started at 100 is abandoned.
  if (!call->changed.wait_for(lock, timeout,
                              [&] { return call->state == LoopCall::State::kDone; })) {
    if (call->state == LoopCall::State::kQueued) {
      call->state = LoopCall::State::kAbandoned;
      return false;
    }
    call->changed.wait(lock, [&] { return call->state == LoopCall::State::kDone; });
  }
  if (call->error) std::rethrow_exception(call->error);
  return true;
}

ServerLoopsStatistics ServerLoops::GetStatistics(std::chrono::milliseconds timeout) const {
  // A loop that does not answer still adds a row, of zeros, so position i in `loops` and `relays`
  // is loop i. The timeout applies to each loop in turn, so the whole call may take several times
  // as long.
  ServerLoopsStatistics figures;
  for (int32_t i = 0; i < impl_->count; ++i) {
    Statistics endpoint;
    LoopRelayStatistics relay;
    relay.loop = i;
    detail::ServerLoopsImpl::Loop* const at = impl_->At(i);
    (void)impl_->RunOn(
        i,
        [&](const std::shared_ptr<CServerSocket>& server) {
          endpoint = server->GetStatistics();
          relay = at->member.GetStatistics();
        },
        timeout);
    for (const StatisticsCounter& counter : kStatisticsCounters)
      figures.total.*counter.endpoint += endpoint.*counter.endpoint;
    figures.total.pausedConnections += endpoint.pausedConnections;
    figures.total.connections.insert(figures.total.connections.end(), endpoint.connections.begin(),
                                     endpoint.connections.end());
    figures.loops.push_back(std::move(endpoint));
    figures.relays.push_back(relay);
  }
  return figures;
}

std::vector<LoopClient> ServerLoops::ListClients(std::chrono::milliseconds timeout) const {
  std::vector<LoopClient> clients;
  for (int32_t i = 0; i < impl_->count; ++i) {
    detail::ServerLoopsImpl::Loop* const at = impl_->At(i);
    // One answer is enough, as each member also keeps the other loops' clients. The list is that
    // loop's view: joins still waiting in its queue are not in it. It is empty when no loop
    // answers.
    if (impl_->RunOn(
            i, [&](const std::shared_ptr<CServerSocket>&) { clients = at->member.ListClients(); },
            timeout))
      break;
  }
  return clients;
}

std::shared_ptr<LoopGroup> ServerLoops::Group() const {
  return impl_->group;
}

}  // namespace tolvern
