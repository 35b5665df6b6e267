/// @file
/// The host's event loop: one per thread. Every socket event of the library is delivered from
/// it, on the thread that owns it, one handler at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "tolvern/export.h"

namespace tolvern {

namespace detail {  // the library's own, defined in its implementation
struct TimerState;
struct LoopHandleShared;
struct EventLoopImpl;
struct EventLoopAccess;
}  // namespace detail

/// A repeating timer made by EventLoop::Every. Move-only; it stops when it is destroyed. Use it
/// (stop, move and destroy it) on the thread of the loop that made it. Raises nothing.
class TOLVERN_API Timer {
 public:
  /// A timer that is not running.
  Timer() noexcept;
  /// Takes over the timer of `other`, which is then not running.
  Timer(Timer&& other) noexcept;
  /// Stops the timer held so far, then takes over `other`.
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  /// Stops the timer.
  ~Timer();

  /// Stops the timer: its function is not called again. Safe inside the function itself.
  void Stop() noexcept;
  /// True until Stop() (or destruction, or a move away).
  bool Active() const noexcept;

 private:
  friend class EventLoop;
  explicit Timer(std::shared_ptr<detail::TimerState> state) noexcept;
  std::shared_ptr<detail::TimerState> state_;
};

/// A handle on a thread's loop that another thread may keep for as long as it likes: Post and
/// Stop through it are safe even after the owning thread has ended and its loop is gone; they
/// then do nothing and return false (a function not posted is destroyed on the calling thread).
/// Copyable; all copies refer to the same loop. Any thread may use a handle (take it on the
/// loop's own thread, with EventLoop::Handle()); like a std::shared_ptr, one handle object must
/// not be assigned while another thread uses it, while copies may be used at once. Raises
/// nothing but for want of memory.
class TOLVERN_API LoopHandle {
 public:
  /// A handle on no loop: Post and Stop return false.
  LoopHandle() noexcept;
  /// Runs `fn` on the loop soon, as EventLoop::Post does. False when the loop is gone (or `fn`
  /// is empty) and nothing was posted.
  bool Post(std::function<void()> fn) const;
  /// Stops the loop as EventLoop::Stop does. False when the loop is gone.
  bool Stop() const;
  /// Whether the loop still exists (it may be gone a moment later).
  bool Alive() const;

 private:
  friend class EventLoop;
  explicit LoopHandle(std::shared_ptr<detail::LoopHandleShared> shared) noexcept;
  std::shared_ptr<detail::LoopHandleShared> shared_;
};

/// This thread's event loop. Made on first use by Current(); all calls except Post() and Stop()
/// belong on the owning thread, and it goes when that thread ends. Handlers may run the loop
/// again (Poll, RunOne, RunFor, Run), nested to any depth.
///
/// Errors: the loop raises none of its own. An exception that a function it runs throws leaves
/// the running call (Poll, RunOne, RunFor or Run) unchanged, and the loop stays usable (a timer
/// stays armed): what a posted function or a timer's function throws, a tolvern::Error among
/// them (a RaiseMessages that a pump timer calls, with its trail), and a host's own exception
/// (one that is no tolvern::Error) from an endpoint's event handler. A tolvern::Error that ends
/// the handling of a socket event (an accept, an arrival, a connect, a close, a send; the host
/// handler it raised included) is kept by the socket component and does not leave the loop.
class TOLVERN_API EventLoop {
 public:
  /// The calling thread's loop, made on its first use (which raises std::bad_alloc, or a
  /// std::system_error from the system, only where the system cannot give one).
  static EventLoop& Current();

  /// Handles the events that are ready, without waiting. Returns how many were handled. A timer
  /// fires at most once per Poll, so a slow timer function cannot keep Poll from returning.
  std::size_t Poll();
  /// Waits up to `timeout` for one event and handles it. Returns 1 if one was handled, else 0.
  /// A timeout of 0 or less only handles an event that is already ready.
  std::size_t RunOne(std::chrono::milliseconds timeout);
  /// Handles events for `duration` (less if Stop() is called). Returns how many were handled.
  std::size_t RunFor(std::chrono::milliseconds duration);
  /// Handles events until Stop() is called.
  void Run();
  /// Ends the RunOne, RunFor or Run in progress and the calls it runs nested in; when none is
  /// in progress (or one has not begun to wait), the next such call ends at once. A Stop is
  /// never lost, and one Stop ends one call (Stops made before any call has answered them count
  /// as one): the loop then runs normally again. Poll is not ended by it. Callable from any
  /// thread while the loop exists (see LoopHandle). Raises nothing.
  void Stop();
  /// Runs `fn` on the loop soon, after the events already queued (an empty `fn` is ignored).
  /// Callable from any thread while this loop exists; a thread that may outlive the owning
  /// thread posts through a LoopHandle instead. Raises nothing but for want of memory.
  void Post(std::function<void()> fn);
  /// A handle through which any thread can Post to and Stop this loop safely, also after the
  /// owning thread has ended. Take it on the owning thread.
  LoopHandle Handle();
  /// Calls `fn` on the loop every `period` (at least 1 ms) until the returned Timer is stopped or
  /// destroyed (an empty `fn` gives a timer that is not running). A call that falls behind is
  /// not repeated to catch up. When `fn` runs the loop itself (a call waiting for its reply,
  /// say), the timer keeps firing inside it, so `fn` may run nested within itself. What `fn`
  /// throws leaves the loop call that fired it; the timer goes on. Raises nothing but for want
  /// of memory.
  [[nodiscard]] Timer Every(std::chrono::milliseconds period, std::function<void()> fn);

  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

 private:
  friend struct detail::EventLoopAccess;  // the library's endpoints run on the loop's core
  EventLoop();
  ~EventLoop();
  std::unique_ptr<detail::EventLoopImpl> impl_;
};

}  // namespace tolvern
