// Raising a host's event: the std::function member the host assigned, called with the event's
// arguments; unset means nobody listens.
#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace tolvern::detail {

/// What an event member holds once it has been raised: the host's callable, moved once into a
/// shared holder. Raising calls through a copy of the holder's pointer, so a handler that
/// assigns or clears its own member while it runs (or a host that copies the member) is safe,
/// and a raise copies no callable.
template <class Signature>
struct SharedHandler;

template <class R, class... A>
struct SharedHandler<R(A...)> {
  std::shared_ptr<std::function<R(A...)>> held;
  R operator()(A... args) const {
    const std::shared_ptr<std::function<R(A...)>> running = held;
    return (*running)(std::forward<A>(args)...);
  }
};

/// The shared holder of the callable in `handler` (which is set). The first time, the callable
/// the host assigned is moved into a SharedHandler left in the member.
template <class Signature>
std::shared_ptr<std::function<Signature>> HolderOf(std::function<Signature>& handler) {
  if (const auto* shared = handler.template target<SharedHandler<Signature>>()) return shared->held;
  auto running = std::make_shared<std::function<Signature>>();
  std::function<Signature> forwarder(SharedHandler<Signature>{running});
  running->swap(handler);  // nothing can fail from here on: the host's callable is not lost
  handler.swap(forwarder);
  return running;
}

/// Calls `handler` with `args` when it is set. The first raise of a callable the host assigned
/// moves it into a SharedHandler left in the member; later raises only copy a shared pointer.
template <class Signature, class... Args>
void RaiseEvent(std::function<Signature>& handler, const Args&... args) {
  if (!handler) return;
  const std::shared_ptr<std::function<Signature>> running = HolderOf(handler);
  (*running)(args...);
}

/// Raises one event many times in a row, each raise as RaiseEvent makes it (the callable the
/// member holds at that moment), but copying the holder's shared pointer only when the member
/// holds another callable than the raise before: a run of raises costs no atomic count per
/// raise. `handler` must outlive each raise (an endpoint's member, the endpoint kept alive).
template <class Signature>
class RaiseRun {
 public:
  template <class... Args>
  void operator()(std::function<Signature>& handler, const Args&... args) {
    if (!handler) {
      running_.reset();
      return;
    }
    const auto* shared = handler.template target<SharedHandler<Signature>>();
    if (!shared || shared->held != running_) running_ = HolderOf(handler);
    (*running_)(args...);
    // A callable the handler replaced goes once its raise is over, as after RaiseEvent.
    const auto* now = handler.template target<SharedHandler<Signature>>();
    if (!now || now->held != running_) running_.reset();
  }

 private:
  std::shared_ptr<std::function<Signature>> running_;
};

}  // namespace tolvern::detail
