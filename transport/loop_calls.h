// Calls the thread's EventLoop makes before it takes its next event, for an endpoint's own
// events that must come soon after something it handled, ahead of whatever else is ready.
#pragma once

#include <functional>

namespace tolvern::transport {

/// Runs `fn` once on this thread's loop, as the next event it takes, ahead of the events that
/// are ready (each EventLoop call that handles events takes it first; RunOne counts it as its
/// one event). When the loop is run through Asio directly, it runs soon after as a posted
/// handler. `fn` may run host code; an exception from it leaves the running loop call as a
/// handler's would.
void CallAsNextEvent(std::function<void()> fn);

}  // namespace tolvern::transport
