// The Asio side of a thread's EventLoop, shared with the sockets and timers made on it.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tolvern/event_loop.h"

namespace tolvern {

namespace transport {

/// A connection with work for the end of the handler running now (see TurnEnd below).
class TurnEndWork {
 public:
  /// Hands queued writes to the system and starts waiting for more data, without raising an
  /// event: the handler the connection has posted still runs and raises Send.
  virtual void AtTurnEnd() = 0;

 protected:
  ~TurnEndWork() = default;
};

/// Work that goes on after the instance that began it is gone (a closed connection handing its
/// last bytes to the peer). The loop core owns it, so it ends with the loop at the latest.
class BackgroundWork {
 public:
  virtual ~BackgroundWork() = default;
};

/// What outlives the EventLoop object for as long as a socket or timer made on it exists.
struct LoopCore {
  /// Default concurrency hint on purpose: with a hint of 1 Asio keeps work posted by a running
  /// handler on a private queue until that handler returns, which a nested RunOne never sees.
  asio::io_context io;
  /// A connection accepted by a listening instance and not yet attached, with its peer as the
  /// accept reported it: a peer that has reset since can no longer be asked for its address.
  struct PendingAccept {
    asio::ip::tcp::socket socket;
    asio::ip::tcp::endpoint peer;
  };
  /// Connections accepted and not yet attached, by handle. Declared after `io` so that they close
  /// before the io_context goes.
  std::unordered_map<int32_t, PendingAccept> pendingAccepts;
  /// Background work in progress; an entry removes itself when it is done. Declared after `io`:
  /// what is still running when the core goes is released before the io_context.
  std::unordered_map<const BackgroundWork*, std::unique_ptr<BackgroundWork>> background;
  /// Nonzero while a Poll() is the innermost way the loop runs: a timer fires once per Poll, so
  /// a timer whose function takes longer than its period cannot keep Poll from returning.
  uint64_t pollSerial = 0;
  uint64_t pollCount = 0;
  /// Connections with work for the end of the handler running now (TurnEndWork). The EventLoop
  /// does it before it takes the next event or waits, so a reply leaves before anything else
  /// ready is looked at; `alive` expires with the instance.
  struct TurnEndEntry {
    TurnEndWork* work;
    std::weak_ptr<void> alive;
  };
  std::vector<TurnEndEntry> turnEnd;
  std::size_t pruneTurnEndAt = 64;  // the size at which released instances are dropped from it
  /// Calls waiting to be the next event (CallAsNextEvent), in order; each is also posted, and
  /// runs where it is taken first.
  struct NextCall {
    std::function<void()> fn;
    bool taken = false;
  };
  std::deque<std::shared_ptr<NextCall>> nextCalls;
};

/// Runs the first call waiting in core.nextCalls, if any; true when one ran.
bool RunNextCall(LoopCore& core);

/// Does the work of every connection in core.turnEnd and empties the list.
void EndTurn(LoopCore& core);

}  // namespace transport

struct EventLoop::Impl {
  std::shared_ptr<transport::LoopCore> core = std::make_shared<transport::LoopCore>();
  /// Keeps run_one() waiting when nothing is scheduled instead of returning at once.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(core->io);
  /// Stop() calls so far (any thread), and how many of them a loop call has answered (the
  /// owning thread only). A call ends when the first has moved since it began; one that begins
  /// while they differ ends at once. Stops not yet answered are answered together.
  std::atomic<uint64_t> stopRequests{0};
  uint64_t stopsAnswered = 0;
  /// What LoopHandles share with this loop; cleared when the loop goes.
  std::shared_ptr<LoopHandle::Shared> handle;

  /// Counts the Stop, then wakes the loop's wait (in that order: a call that missed the count
  /// has not restarted the io_context yet, so its wait returns at once).
  void RequestStop() {
    stopRequests.fetch_add(1);
    core->io.stop();
  }
};

namespace detail {
struct EventLoopAccess {
  static const std::shared_ptr<transport::LoopCore>& Core(EventLoop& loop) {
    return loop.impl_->core;
  }
};
}  // namespace detail

namespace transport {
/// The calling thread's loop core.
inline const std::shared_ptr<LoopCore>& CurrentLoopCore() {
  return detail::EventLoopAccess::Core(EventLoop::Current());
}
}  // namespace transport

}  // namespace tolvern
