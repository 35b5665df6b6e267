// Running the thread's EventLoop in tests: until a condition holds, with a deadline.
#pragma once

#include <chrono>
#include <functional>

namespace tolvern::test {

/// Runs the thread's EventLoop until `done()` is true or `timeout` has passed. Returns whether
/// `done()` held. Checks `done()` first, so it never runs the loop for a condition already met.
bool PumpUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Handles everything that is ready on the thread's loop now (EventLoop::Poll).
void PumpPending();

}  // namespace tolvern::test
