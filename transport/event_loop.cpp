// EventLoop and Timer over asio::io_context.
#include "tolvern/event_loop.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <mutex>
#include <utility>

#include "memory/memory_trim.h"
#include "tolvern/event_loop_asio.h"
#include "transport/loop_calls.h"
#include "transport/loop_core.h"
#include "transport/platform.h"

namespace tolvern {

struct detail::TimerState {
  explicit TimerState(std::shared_ptr<transport::LoopCore> c)
      : core(std::move(c)), timer(core->io) {}
  std::shared_ptr<transport::LoopCore> core;  // keeps the io_context alive for `timer`
  asio::steady_timer timer;
  std::chrono::milliseconds period{1};
  std::function<void()> fn;
  bool active = true;
  uint64_t firedInPoll = 0;  // the Poll() this timer last fired in
};

namespace {

void ArmTimer(const std::shared_ptr<detail::TimerState>& state) {
  state->timer.async_wait(
      [weak = std::weak_ptr<detail::TimerState>(state)](const asio::error_code& ec) {
        std::shared_ptr<detail::TimerState> s =
            weak.lock();  // held while fn runs: fn may drop its Timer
        if (!s || !s->active || ec) return;
        const uint64_t poll = s->core->pollSerial;
        if (poll != 0 && s->firedInPoll == poll) {  // fired in this Poll already: next turn
          s->timer.expires_after(s->period);
          ArmTimer(s);
          return;
        }
        s->firedInPoll = poll;
        // Re-arm before calling, so the timer also fires while fn runs the loop itself.
        const auto now = std::chrono::steady_clock::now();
        auto next = s->timer.expiry() + s->period;
        if (next <= now) next = now + s->period;  // fell behind: do not fire in a burst to catch up
        s->timer.expires_at(next);
        ArmTimer(s);
        s->fn();
      });
}

/// Marks how the loop is being run for as long as one Poll/RunOne/RunFor/Run call lasts.
class RunScope {
 public:
  RunScope(transport::LoopCore& core, bool poll) : core_(core), outer_(core.pollSerial) {
    core_.pollSerial = poll ? ++core_.pollCount : 0;
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
  ~RunScope() { core_.pollSerial = outer_; }

 private:
  transport::LoopCore& core_;
  uint64_t outer_;
};

/// How a call that waits (RunOne, RunFor, Run) answers Stop(): it ends on a Stop made since it
/// began, and at once on one made before that no call has answered yet.
class StopWatch {
 public:
  explicit StopWatch(detail::EventLoopImpl& impl) : impl_(impl) {
    // Restart first, then read the count: a Stop counted after the read stops the io_context
    // after this restart, so the wait below returns at once.
    if (impl.core->io.stopped()) impl.core->io.restart();
    since_ = impl.stopRequests.load();
    pending_ = since_ != impl.stopsAnswered;
    impl.stopsAnswered = since_;
  }
  StopWatch(const StopWatch&) = delete;
  StopWatch& operator=(const StopWatch&) = delete;

  /// A Stop was waiting for this call: it ends at once.
  bool Pending() const noexcept { return pending_; }
  /// Whether a Stop came since the call began; the call then answers it (and every call it is
  /// nested in ends too, having begun before it).
  bool Stopped() noexcept {
    const uint64_t requested = impl_.stopRequests.load();
    if (requested == since_) return false;
    impl_.stopsAnswered = requested;
    return true;
  }
  /// After a wait returned with nothing handled: true when the call should end (a Stop came,
  /// or the wait simply ran out). False when the io_context was only left stopped by a Stop
  /// that an earlier call answered, which this restarts so that the wait goes on.
  bool EndsAfterEmptyWait() noexcept {
    if (Stopped()) return true;
    asio::io_context& io = impl_.core->io;
    if (!io.stopped()) return true;
    io.restart();
    // Read the count again after the restart: a Stop counted since the read above may have
    // stopped the io_context before this restart, and its wake-up is gone with it.
    return Stopped();
  }

 private:
  detail::EventLoopImpl& impl_;
  uint64_t since_ = 0;
  bool pending_ = false;
};

/// One event, or none within `timeout`, as RunOne takes it. With `stop`, a Stop ends the wait
/// and is answered; without, a Stop does not end it and is left for the host's own calls.
std::size_t RunOneEvent(transport::LoopCore& core, std::chrono::milliseconds timeout,
                        StopWatch* stop) {
  RunScope scope(core, false);
  if (transport::RunNextCall(core)) {
    if (stop) stop->Stopped();  // a Stop made meanwhile ended this call
    return 1;
  }
  transport::EndTurn(core);
  if (transport::PollOrHandOver(core) != 0) {
    if (stop) stop->Stopped();
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::size_t one =
        timeout.count() <= 0 ? core.io.poll_one() : core.io.run_one_until(deadline);
    if (one != 0) {
      if (stop) stop->Stopped();
      return one;
    }
    if (stop) {
      if (stop->EndsAfterEmptyWait()) return 0;
    } else {
      if (!core.io.stopped()) return 0;  // the time is up
      core.io.restart();
    }
  }
}

}  // namespace

struct detail::LoopHandleShared {
  std::mutex mutex;
  detail::EventLoopImpl* impl = nullptr;  // null once the loop is gone
};

LoopHandle::LoopHandle() noexcept = default;
LoopHandle::LoopHandle(std::shared_ptr<detail::LoopHandleShared> shared) noexcept
    : shared_(std::move(shared)) {}

bool LoopHandle::Post(std::function<void()> fn) const {
  if (!shared_ || !fn) return false;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (!shared_->impl) return false;  // `fn` goes when this returns, on this thread
  asio::post(shared_->impl->core->io, std::move(fn));
  return true;
}

bool LoopHandle::Stop() const {
  if (!shared_) return false;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  if (!shared_->impl) return false;
  shared_->impl->RequestStop();
  return true;
}

bool LoopHandle::Alive() const {
  if (!shared_) return false;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->impl != nullptr;
}

Timer::Timer() noexcept = default;
Timer::Timer(std::shared_ptr<detail::TimerState> state) noexcept : state_(std::move(state)) {}
Timer::Timer(Timer&& other) noexcept : state_(std::move(other.state_)) {}
Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}
Timer::~Timer() {
  Stop();
}

void Timer::Stop() noexcept {
  if (!state_) return;
  state_->active = false;
  state_->timer.cancel();
}

bool Timer::Active() const noexcept {
  return state_ && state_->active;
}

EventLoop::EventLoop() : impl_(std::make_unique<detail::EventLoopImpl>()) {
  impl_->handle = std::make_shared<detail::LoopHandleShared>();
  impl_->handle->impl = impl_.get();
}

EventLoop::~EventLoop() {
  transport::platform::LoopEnding();  // the loop goes with its thread
  memory::LoopGone();                 // nothing more is posted to it from the memory policy
  // From here on, handles find the loop gone; one posting right now finishes first.
  std::lock_guard<std::mutex> lock(impl_->handle->mutex);
  impl_->handle->impl = nullptr;
}

EventLoop& EventLoop::Current() {
  thread_local EventLoop loop;
  return loop;
}

// Each way of running the loop takes a call waiting to be the next event first
// (transport::RunNextCall), and ends the turn before every other event it takes
// (transport::EndTurn): bytes written by the last handler, or by the host between calls, leave
// before the loop looks at anything else.

std::size_t EventLoop::Poll() {
  transport::LoopCore& core = *impl_->core;
  RunScope scope(core, true);
  if (core.io.stopped()) core.io.restart();
  std::size_t handled = 0;
  for (;;) {
    if (transport::RunNextCall(core)) {
      ++handled;
      continue;
    }
    transport::EndTurn(core);
    if (transport::PollOrHandOver(core) != 0 || core.io.poll_one() != 0) {
      ++handled;
      continue;
    }
    // Stop() is for the calls that wait; a Poll it interrupted carries on with what is ready.
    if (!core.io.stopped()) break;
    core.io.restart();
    if (core.io.poll_one() == 0) break;
    ++handled;
  }
  return handled;
}

std::size_t EventLoop::RunOne(std::chrono::milliseconds timeout) {
  StopWatch stop(*impl_);
  if (stop.Pending()) return 0;
  return RunOneEvent(*impl_->core, timeout, &stop);
}

std::size_t EventLoop::RunFor(std::chrono::milliseconds duration) {
  StopWatch stop(*impl_);
  if (stop.Pending()) return 0;
  transport::LoopCore& core = *impl_->core;
  RunScope scope(core, false);
  const auto deadline = std::chrono::steady_clock::now() + duration;
  std::size_t handled = 0;
  while (!stop.Stopped()) {
    if (transport::RunNextCall(core)) {
      ++handled;
      if (duration.count() > 0 && std::chrono::steady_clock::now() >= deadline) break;
      continue;
    }
    transport::EndTurn(core);
    if (transport::PollOrHandOver(core) != 0) {
      ++handled;
      if (duration.count() > 0 && std::chrono::steady_clock::now() >= deadline) break;
      continue;
    }
    const std::size_t one =
        duration.count() <= 0 ? core.io.poll_one() : core.io.run_one_until(deadline);
    if (one != 0) {
      ++handled;
    } else if (stop.EndsAfterEmptyWait()) {
      break;
    }
  }
  return handled;
}

void EventLoop::Run() {
  StopWatch stop(*impl_);
  if (stop.Pending()) return;
  transport::LoopCore& core = *impl_->core;
  RunScope scope(core, false);
  while (!stop.Stopped()) {
    if (core.io.stopped()) {
      core.io.restart();  // left stopped by a Stop an earlier call answered
      continue;
    }
    if (transport::RunNextCall(core)) continue;
    transport::EndTurn(core);
    if (transport::PollOrHandOver(core) != 0) continue;
    core.io.run_one();
  }
}

void EventLoop::Stop() {
  impl_->RequestStop();
}

void EventLoop::Post(std::function<void()> fn) {
  if (fn) asio::post(impl_->core->io, std::move(fn));
}

LoopHandle EventLoop::Handle() {
  return LoopHandle(impl_->handle);
}

Timer EventLoop::Every(std::chrono::milliseconds period, std::function<void()> fn) {
  auto state = std::make_shared<detail::TimerState>(impl_->core);
  state->period = std::max(period, std::chrono::milliseconds(1));
  state->fn = std::move(fn);
  if (!state->fn) state->active = false;
  state->timer.expires_after(state->period);
  if (state->active) ArmTimer(state);
  return Timer(std::move(state));
}

namespace transport {

std::size_t WaitForOneEvent(std::chrono::milliseconds timeout) {
  LoopCore& core = *CurrentLoopCore();
  if (core.io.stopped()) core.io.restart();
  return RunOneEvent(core, timeout, nullptr);
}

bool RunNextCall(LoopCore& core) {
  while (!core.nextCalls.empty()) {
    const std::shared_ptr<LoopCore::NextCall> call = std::move(core.nextCalls.front());
    core.nextCalls.pop_front();
    if (call->taken) continue;  // its posted handler ran first
    call->taken = true;
    const std::function<void()> fn = std::move(call->fn);
    fn();
    return true;
  }
  return false;
}

void CallAsNextEvent(std::function<void()> fn) {
  if (!fn) return;
  LoopCore& core = *CurrentLoopCore();
  auto call = std::make_shared<LoopCore::NextCall>();
  call->fn = std::move(fn);
  core.nextCalls.push_back(call);
  asio::post(core.io, [call, &core] {
    if (call->taken) return;
    call->taken = true;
    // Drops the calls taken here from the front, so a loop run only through Asio keeps none.
    while (!core.nextCalls.empty() && core.nextCalls.front()->taken) core.nextCalls.pop_front();
    const std::function<void()> run = std::move(call->fn);
    run();
  });
}

namespace {

/// Tells when a slice of turn-end work has run for kTurnEndSlice, reading the clock once every
/// few entries.
class Slice {
 public:
  bool Over() {
    if (++done_ % 16 != 0) return false;
    return std::chrono::steady_clock::now() - start_ >= kTurnEndSlice;
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  unsigned done_ = 0;
};

void FinishSome(LoopCore& core) {
  core.finishPosted = false;
  Slice slice;
  while (!core.toFinish.empty()) {
    const LoopCore::TurnEndEntry entry = std::move(core.toFinish.front());
    core.toFinish.pop_front();
    // Raises events: a handler may list more, or release connections, meanwhile.
    if (!entry.alive.expired()) entry.work->FinishTurn(entry.ticket);
    if (!core.toFinish.empty() && slice.Over()) break;
  }
  if (core.toFinish.empty() || core.finishPosted) return;
  core.finishPosted = true;
  asio::post(core.io, [&core] { FinishSome(core); });
}

}  // namespace

namespace {

/// Keeps the coalescing timer set (at `now` plus a slice at the latest) while connections
/// wait in turnEndCoalesced.
void WatchCoalesced(LoopCore& core, std::chrono::steady_clock::time_point now);

void HandOverFanOut(LoopCore& core) {
  std::vector<LoopCore::TurnEndEntry>& list = core.turnEnd;
  if (core.turnEndNext >= list.size()) {
    list.clear();
    core.turnEndNext = 0;
    return;
  }
  Slice slice;
  while (core.turnEndNext < list.size()) {
    const LoopCore::TurnEndEntry& entry = list[core.turnEndNext++];
    if (!entry.alive.expired()) entry.work->AtTurnEnd(entry.ticket);
    if (slice.Over()) break;
  }
  if (core.turnEndNext >= list.size()) {
    list.clear();
    core.turnEndNext = 0;
  }
}

void HandOverCoalesced(LoopCore& core) {
  std::vector<LoopCore::TurnEndEntry>& list = core.turnEndCoalesced;
  if (core.coalesced.empty() && core.coalescedNext >= list.size()) {
    list.clear();
    core.coalescedNext = 0;
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  // The work since the last share ended adds to the loop's credit (the time the loop waited
  // idle counts too: an idle loop hands over up to the whole slice).
  core.shareCredit = std::min<std::chrono::steady_clock::duration>(
      core.shareCredit + (start - core.shareEndedAt), kTurnEndSlice);
  core.shareEndedAt = start;
  // Those whose time came since the timer last fired join at once: a busy loop does not wait
  // for the timer's turn among its events.
  if (!core.coalesced.empty() && core.coalesced.front().due <= start) ReleaseCoalesced(core);
  // A busy loop hands them over in stretches of some length, not one connection after each
  // short event: system calls that come together find the peers' side awake (on loopback a
  // lone one also wakes the reading thread).
  if (core.shareCredit < kCoalescedBurst && core.coalescedNext < list.size()) {
    WatchCoalesced(core, start);
    return;
  }
  auto now = start;
  while (core.coalescedNext < list.size()) {
    const LoopCore::TurnEndEntry& entry = list[core.coalescedNext++];
    if (!entry.alive.expired()) entry.work->AtTurnEnd(entry.ticket);
    now = std::chrono::steady_clock::now();
    if (now - start >= core.shareCredit) break;
  }
  core.shareCredit = std::max<std::chrono::steady_clock::duration>(
      core.shareCredit - (now - start), std::chrono::steady_clock::duration::zero());
  core.shareEndedAt = now;
  if (core.coalescedNext >= list.size()) {
    list.clear();
    core.coalescedNext = 0;
    return;
  }
  // The rest go in the next turns' shares; the timer sees to them should the turns stop.
  WatchCoalesced(core, now);
}

}  // namespace

void EndTurn(LoopCore& core) {
  ++core.endTurns;
  // The work runs no host code and lists nothing new: the lists are stable while it runs.
  if (!core.turnEndUrgent.empty()) {
    for (const LoopCore::TurnEndEntry& entry : core.turnEndUrgent)
      if (!entry.alive.expired()) entry.work->AtTurnEnd(entry.ticket);
    core.turnEndUrgent.clear();
  }
  HandOverFanOut(core);
  HandOverCoalesced(core);
}

std::size_t PollOrHandOver(LoopCore& core) {
  std::vector<LoopCore::TurnEndEntry>& list = core.turnEndCoalesced;
  while (core.coalescedNext < list.size()) {
    if (core.io.poll_one() != 0) return 1;
    // Nothing else is ready: nothing competes with the hand-overs, which go on in slices.
    Slice slice;
    while (core.coalescedNext < list.size()) {
      const LoopCore::TurnEndEntry& entry = list[core.coalescedNext++];
      if (!entry.alive.expired()) entry.work->AtTurnEnd(entry.ticket);
      if (slice.Over()) break;
    }
    core.shareEndedAt = std::chrono::steady_clock::now();
  }
  list.clear();
  core.coalescedNext = 0;
  return 0;
}

void FinishAfterTurn(LoopCore& core, LoopCore::TurnEndEntry entry) {
  core.toFinish.push_back(std::move(entry));
  if (core.finishPosted) return;
  core.finishPosted = true;
  asio::post(core.io, [&core] { FinishSome(core); });
}

namespace {

void ArmCoalesceTimerFor(LoopCore& core, std::chrono::steady_clock::time_point earliest) {
  if (core.coalesceArmed && core.coalesceArmedFor <= earliest) return;
  if (!core.coalesceTimer) core.coalesceTimer = std::make_unique<asio::steady_timer>(core.io);
  core.coalesceTimer->expires_at(earliest);
  core.coalesceArmed = true;
  core.coalesceArmedFor = earliest;
  core.coalesceTimer->async_wait([&core](const asio::error_code& ec) {
    if (ec) return;  // a timer set anew cancels the wait before it
    core.coalesceArmed = false;
    ReleaseCoalesced(core);
    std::vector<LoopCore::TurnEndEntry>& list = core.turnEndCoalesced;
    if (core.coalescedNext >= list.size()) return;
    if (core.endTurns == core.endTurnsAtTimer) {
      // No turn has ended since the last expiry: the loop runs through Asio alone, and the
      // finishes that wait for these hand-overs would wait for ever.
      while (core.coalescedNext < list.size()) {
        const LoopCore::TurnEndEntry& entry = list[core.coalescedNext++];
        if (!entry.alive.expired()) entry.work->AtTurnEnd(entry.ticket);
      }
      list.clear();
      core.coalescedNext = 0;
      return;
    }
    core.endTurnsAtTimer = core.endTurns;
    ArmCoalesceTimerFor(core, std::chrono::steady_clock::now() + kTurnEndSlice);
  });
}

void WatchCoalesced(LoopCore& core, std::chrono::steady_clock::time_point now) {
  ArmCoalesceTimerFor(core, now + kTurnEndSlice);
}

}  // namespace

void ReleaseCoalesced(LoopCore& core) {
  const auto now = std::chrono::steady_clock::now();
  // Listing runs no host code: the entries stay put while they are looked at. Those whose time
  // came are handed over in the loop's bounded stretches of fan-out work, between its events.
  while (!core.coalesced.empty() && core.coalesced.front().due <= now) {
    const LoopCore::CoalescedEntry entry = std::move(core.coalesced.front());
    core.coalesced.pop_front();
    if (!entry.alive.expired()) entry.work->CoalescedDue(entry.ticket);
  }
  if (!core.coalesced.empty()) ArmCoalesceTimerFor(core, core.coalesced.front().due);
}

void CoalesceUntil(LoopCore& core, LoopCore::CoalescedEntry entry) {
  const auto due = entry.due;
  core.coalesced.push_back(std::move(entry));
  ArmCoalesceTimerFor(core, due);
}

}  // namespace transport

asio::io_context& AsioContext(EventLoop& loop) {
  return detail::EventLoopAccess::Core(loop)->io;
}

void CallWithoutSigpipe(void (*fn)(void*), void* arg) {
  transport::platform::CallWithoutSigpipe(fn, arg);
}

bool SetTcpKeepAlive(asio::ip::tcp::socket& socket, std::chrono::milliseconds idle,
                     std::chrono::milliseconds interval, int count,
                     std::chrono::milliseconds userTimeout) {
  const auto seconds = [](std::chrono::milliseconds time) {
    return static_cast<int>(std::max<int64_t>(1, (time.count() + 999) / 1000));
  };
  const int userMs = userTimeout.count() <= 0
                         ? 0
                         : static_cast<int>(std::min<int64_t>(userTimeout.count(), INT32_MAX));
  return transport::platform::SetKeepAliveTimes(socket.native_handle(), seconds(idle),
                                                seconds(interval), std::max(count, 1), userMs) == 0;
}

}  // namespace tolvern
