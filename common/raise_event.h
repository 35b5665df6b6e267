// Raising a host's event: the std::function member the host assigned, called with the event's
// arguments; unset means nobody listens.
#pragma once

namespace tolvern::detail {

/// Calls `handler` with `args` when it is set. A copy runs, since the handler may assign the
/// member it was called through while it runs.
template <class Handler, class... Args>
void RaiseEvent(const Handler& handler, const Args&... args) {
  if (!handler) return;
  const Handler running = handler;
  running(args...);
}

}  // namespace tolvern::detail
