// What the endpoints ask of the thread's EventLoop beyond the host's calls: calls it makes before
// it takes its next event (an endpoint's own events that must come soon after something it
// handled, ahead of whatever else is ready), and waits of the library's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace tolvern::transport {

/// Runs `fn` once on this thread's loop, as the next event it takes, ahead of the events that
/// are ready (each EventLoop call that handles events takes it first; RunOne counts it as its
/// one event). When the loop is run through Asio directly, it runs soon after as a posted
/// handler. `fn` may run host code; an exception from it leaves the running loop call as a
/// handler's would.
void CallAsNextEvent(std::function<void()> fn);

/// Runs this thread's loop as RunOne(timeout) does, for the library's own waits inside a host's
/// call (a call waiting for its reply): a Stop() neither ends this wait nor is answered by it, so
/// it is left for the host's own loop call, in progress or next. Returns 1 if an event was
/// handled, else 0.
std::size_t WaitForOneEvent(std::chrono::milliseconds timeout);

}  // namespace tolvern::transport
