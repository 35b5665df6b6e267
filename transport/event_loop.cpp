// EventLoop and Timer over asio::io_context.
#include "tolvern/event_loop.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <utility>

#include "tolvern/event_loop_asio.h"
#include "transport/loop_calls.h"
#include "transport/loop_core.h"
#include "transport/platform.h"

namespace tolvern {

struct Timer::State {
  explicit State(std::shared_ptr<transport::LoopCore> c) : core(std::move(c)), timer(core->io) {}
  std::shared_ptr<transport::LoopCore> core;  // keeps the io_context alive for `timer`
  asio::steady_timer timer;
  std::chrono::milliseconds period{1};
  std::function<void()> fn;
  bool active = true;
  uint64_t firedInPoll = 0;  // the Poll() this timer last fired in
};

namespace {

void ArmTimer(const std::shared_ptr<Timer::State>& state) {
  state->timer.async_wait([weak = std::weak_ptr<Timer::State>(state)](const asio::error_code& ec) {
    std::shared_ptr<Timer::State> s = weak.lock();  // held while fn runs: fn may drop its Timer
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

}  // namespace

Timer::Timer() noexcept = default;
Timer::Timer(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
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

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}
EventLoop::~EventLoop() {
  transport::platform::LoopEnding();  // the loop goes with its thread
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
    if (core.io.poll_one() == 0) break;
    ++handled;
  }
  return handled;
}

std::size_t EventLoop::RunOne(std::chrono::milliseconds timeout) {
  transport::LoopCore& core = *impl_->core;
  RunScope scope(core, false);
  if (core.io.stopped()) core.io.restart();
  if (transport::RunNextCall(core)) return 1;
  transport::EndTurn(core);
  return timeout.count() <= 0 ? core.io.poll_one() : core.io.run_one_for(timeout);
}

std::size_t EventLoop::RunFor(std::chrono::milliseconds duration) {
  transport::LoopCore& core = *impl_->core;
  RunScope scope(core, false);
  if (core.io.stopped()) core.io.restart();
  const auto deadline = std::chrono::steady_clock::now() + duration;
  std::size_t handled = 0;
  for (;;) {
    if (transport::RunNextCall(core)) {
      ++handled;
      if (duration.count() > 0 && std::chrono::steady_clock::now() >= deadline) break;
      continue;
    }
    transport::EndTurn(core);
    const std::size_t one =
        duration.count() <= 0 ? core.io.poll_one() : core.io.run_one_until(deadline);
    if (one == 0) break;
    ++handled;
  }
  return handled;
}

void EventLoop::Run() {
  transport::LoopCore& core = *impl_->core;
  RunScope scope(core, false);
  const uint64_t generation = impl_->stopGeneration.load();
  while (impl_->stopGeneration.load() == generation) {
    if (core.io.stopped()) {
      core.io.restart();
      continue;  // look at the generation again: a Stop() may have come in between
    }
    if (transport::RunNextCall(core)) continue;
    transport::EndTurn(core);
    core.io.run_one();
  }
}

void EventLoop::Stop() {
  ++impl_->stopGeneration;
  impl_->core->io.stop();
}

void EventLoop::Post(std::function<void()> fn) {
  if (fn) asio::post(impl_->core->io, std::move(fn));
}

Timer EventLoop::Every(std::chrono::milliseconds period, std::function<void()> fn) {
  auto state = std::make_shared<Timer::State>(impl_->core);
  state->period = std::max(period, std::chrono::milliseconds(1));
  state->fn = std::move(fn);
  if (!state->fn) state->active = false;
  state->timer.expires_after(state->period);
  if (state->active) ArmTimer(state);
  return Timer(std::move(state));
}

namespace transport {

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

void EndTurn(LoopCore& core) {
  if (core.turnEnd.empty()) return;
  // The work runs no host code and lists nothing new: the list is stable while it runs.
  for (const LoopCore::TurnEndEntry& entry : core.turnEnd)
    if (!entry.alive.expired()) entry.work->AtTurnEnd();
  core.turnEnd.clear();
}

}  // namespace transport

asio::io_context& AsioContext(EventLoop& loop) {
  return detail::EventLoopAccess::Core(loop)->io;
}

}  // namespace tolvern
