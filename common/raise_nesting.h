// How deep the raises of received messages nest on this thread. A handler that runs the loop (a
// call waiting for its reply, a nested RunOne, a timer that calls RaiseMessages) lets the next
// arrivals be raised inside it; each such level costs the thread's stack a few kilobytes, and a
// peer decides how many arrive. Past a small bound the endpoints keep what arrives (under their
// pending bounds) and raise it, in order, once the raises in progress have unwound.
#pragma once

#include <functional>

namespace tolvern::detail {

/// The most raises of received messages in progress at once on one thread.
inline constexpr int kMaxNestedRaises = 16;

/// Counts a raise in progress on this thread for as long as it lives.
class NestedRaise {
 public:
  NestedRaise() noexcept;
  /// The raise ends: when that brings the count below the bound, the functions of
  /// WhenRaisesUnwind are called.
  ~NestedRaise();
  NestedRaise(const NestedRaise&) = delete;
  NestedRaise& operator=(const NestedRaise&) = delete;
};

/// True while kMaxNestedRaises raises are in progress on this thread: a new one keeps what it
/// would raise.
bool RaisesAtBound() noexcept;

/// Calls `resume` once, when a raise in progress ends below the bound (at once when none is at
/// it). It runs inside the raise's unwinding, so it must not throw and should only post.
void WhenRaisesUnwind(std::function<void()> resume);

}  // namespace tolvern::detail
