// The host's event loop: one per thread. Every socket event of the library is delivered from it,
// on the thread that owns it, one handler at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "tolvern/export.h"

namespace tolvern {

namespace detail {
struct EventLoopAccess;
}

/// A repeating timer made by EventLoop::Every. Move-only; it stops when it is destroyed.
class TOLVERN_API Timer {
 public:
  /// A timer that is not running.
  Timer() noexcept;
  Timer(Timer&& other) noexcept;
  /// Stops the timer held so far, then takes over `other`.
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

  /// Stops the timer: its function is not called again. Safe inside the function itself.
  void Stop() noexcept;
  /// True until Stop() (or destruction, or a move away).
  bool Active() const noexcept;

  struct TOLVERN_INTERNAL State;

 private:
  friend class EventLoop;
  explicit Timer(std::shared_ptr<State> state) noexcept;
  std::shared_ptr<State> state_;
};

/// This thread's event loop. Made on first use by Current(); all calls except Post() and Stop()
/// belong on the owning thread. Handlers may run the loop again (Poll, RunOne, RunFor, Run),
/// nested to any depth. An exception a handler throws leaves the running call unchanged; the loop
/// stays usable.
class TOLVERN_API EventLoop {
 public:
  /// The calling thread's loop.
  static EventLoop& Current();

  /// Handles the events that are ready, without waiting. Returns how many were handled. A timer
  /// fires at most once per Poll, so a slow timer function cannot keep Poll from returning.
  std::size_t Poll();
  /// Waits up to `timeout` for one event and handles it. Returns 1 if one was handled, else 0.
  /// A timeout of 0 or less only handles an event that is already ready.
  std::size_t RunOne(std::chrono::milliseconds timeout);
  /// Handles events for `duration` (less if Stop() is called). Returns how many were handled.
  std::size_t RunFor(std::chrono::milliseconds duration);
  /// Handles events until Stop() is called. Stop() ends every Run() active at that moment.
  void Run();
  /// Ends the Run() calls in progress (and makes a running RunOne/RunFor return). Later calls
  /// of any kind run normally. Callable from any thread.
  void Stop();
  /// Runs `fn` on the loop soon, after the events already queued. Callable from any thread.
  void Post(std::function<void()> fn);
  /// Calls `fn` on the loop every `period` (at least 1 ms) until the returned Timer is stopped or
  /// destroyed. A call that falls behind is not repeated to catch up. When `fn` runs the loop
  /// itself (a call waiting for its reply, say), the timer keeps firing inside it, so `fn` may
  /// run nested within itself.
  Timer Every(std::chrono::milliseconds period, std::function<void()> fn);

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  struct TOLVERN_INTERNAL Impl;

 private:
  friend struct detail::EventLoopAccess;
  EventLoop();
  ~EventLoop();
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvern
