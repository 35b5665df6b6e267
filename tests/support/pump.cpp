/*
 * Alternates between testing a condition and giving the calling thread's EventLoop a short turn.
 */
#include "support/pump.h"

#include <algorithm>

#include "tolvern/event_loop.h"

namespace tolvern::test {

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  EventLoop& loop = EventLoop::Current();
  while (!done()) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // At least 1 ms, as the time left can truncate to 0; at most 20 ms, so done() is tested
    // regularly.
    loop.RunOne(std::clamp(left, std::chrono::milliseconds(1), std::chrono::milliseconds(20)));
  }
  return true;
}

void PumpPending() {
  EventLoop::Current().Poll();
}

}  // namespace tolvern::test
