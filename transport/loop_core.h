// The Asio side of a thread's EventLoop, shared with the sockets and timers made on it.
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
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
  /// event: the finish still runs and raises Send. `ticket` is the one the entry was listed
  /// with; an entry whose ticket is no longer the connection's does nothing.
  virtual void AtTurnEnd(uint64_t ticket) = 0;
  /// What is left after the turn, from the loop: the writes not handed over yet, the wait for
  /// more data, and the owner's notice that the queue has gone (may raise events).
  virtual void FinishTurn(uint64_t ticket) = 0;
  /// The writes that waited for more (SocketX::SendCoalescing) have waited long enough: they
  /// are listed for the loop's share of hand-overs (LoopCore::turnEndCoalesced). Raises no
  /// event.
  virtual void CoalescedDue(uint64_t ticket) = 0;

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
  /// ready is looked at; `alive` expires with the instance. Urgent entries (replies, direct
  /// writes, the wait for more data) are all done at once; the others (the slices of a fan-out
  /// to many connections) for at most kTurnEndSlice per turn, from `turnEndNext` on, so that a
  /// broadcast to thousands does not hold up the events behind it. A connection keeps its own
  /// bytes in order whichever list hands them over.
  struct TurnEndEntry {
    TurnEndWork* work;
    std::weak_ptr<void> alive;
    uint64_t ticket;
  };
  std::vector<TurnEndEntry> turnEndUrgent;
  std::vector<TurnEndEntry> turnEnd;
  std::size_t turnEndNext = 0;      // turnEnd's entries before it are done
  std::size_t pruneTurnEndAt = 64;  // the size at which released instances are dropped from it
  std::size_t pruneUrgentAt = 64;   // the same for turnEndUrgent
  /// Connections whose waiting writes (SocketX::SendCoalescing) have waited their delay, from
  /// `coalescedNext` on. The turns' ends hand them over for as long as the loop's work (idle
  /// waits included) took since the last hand-over, kTurnEndSlice at most: under load the
  /// hand-overs and the events share the thread about evenly, in stretches of kCoalescedBurst
  /// at least, so each hand-over carries what the events queued meanwhile, while an idle loop
  /// hands them over as they come due.
  std::vector<TurnEndEntry> turnEndCoalesced;
  std::size_t coalescedNext = 0;
  std::size_t pruneCoalescedAt = 64;
  std::chrono::steady_clock::time_point shareEndedAt{};  // when the last share ended
  std::chrono::steady_clock::duration shareCredit{};     // the share not handed over yet
  /// EndTurn calls so far; the coalescing timer's count at its last expiry. A loop run through
  /// Asio alone makes none: the timer then hands over what turnEndCoalesced holds.
  uint64_t endTurns = 0;
  uint64_t endTurnsAtTimer = 0;
  /// Connections whose turn is to be finished from the loop (FinishTurn), in order; one handler
  /// posted for all of them does it, for at most kTurnEndSlice at a time.
  std::deque<TurnEndEntry> toFinish;
  bool finishPosted = false;
  /// Connections whose writes wait for more, each until its `due` time (its first waiting
  /// write's time plus its delay, SocketX::SendCoalescing); one timer of the loop hands them
  /// over when their time has come.
  struct CoalescedEntry {
    TurnEndWork* work;
    std::weak_ptr<void> alive;
    uint64_t ticket;
    std::chrono::steady_clock::time_point due;
  };
  std::deque<CoalescedEntry> coalesced;
  std::unique_ptr<asio::steady_timer> coalesceTimer;         // made on first use
  std::chrono::steady_clock::time_point coalesceArmedFor{};  // the timer's expiry, when armed
  bool coalesceArmed = false;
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

/// The longest stretch of fan-out work done in one go before other events get their turn.
inline constexpr std::chrono::microseconds kTurnEndSlice{200};

/// The least of the loop's work that a stretch of coalesced hand-overs waits for while the
/// loop is busy (see LoopCore::turnEndCoalesced).
inline constexpr std::chrono::microseconds kCoalescedBurst{50};

/// Does the work of every urgent connection and of the other listed ones for up to
/// kTurnEndSlice, leaving the rest for the next turn.
void EndTurn(LoopCore& core);
/// Before the loop waits: while connections wait in turnEndCoalesced, runs one ready handler
/// (1) or, with none ready, hands them over (nothing competes with them); 0 once none wait or
/// when no handler was ready.
std::size_t PollOrHandOver(LoopCore& core);
/// Lists `entry` to be finished from the loop, posting the handler that finishes them.
void FinishAfterTurn(LoopCore& core, LoopCore::TurnEndEntry entry);
/// Lists `entry` to be handed its waiting writes (CoalescedDue) at `entry.due`. Entries are
/// taken in the order listed (in the order of their times while the delays are alike).
void CoalesceUntil(LoopCore& core, LoopCore::CoalescedEntry entry);
/// Hands the entries whose time has come their writes (CoalescedDue lists them for the end of
/// the turn), and keeps the timer set for the rest. Runs no host code.
void ReleaseCoalesced(LoopCore& core);

}  // namespace transport

struct detail::EventLoopImpl {
  std::shared_ptr<transport::LoopCore> core = std::make_shared<transport::LoopCore>();
  /// Keeps run_one() waiting when nothing is scheduled instead of returning at once.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(core->io);
  /// Stop() calls so far (any thread), and how many of them a loop call has answered (the
  /// owning thread only). A call ends when the first has moved since it began; one that begins
  /// while they differ ends at once. Stops not yet answered are answered together.
  std::atomic<uint64_t> stopRequests{0};
  uint64_t stopsAnswered = 0;
  /// What LoopHandles share with this loop; cleared when the loop goes.
  std::shared_ptr<detail::LoopHandleShared> handle;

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
