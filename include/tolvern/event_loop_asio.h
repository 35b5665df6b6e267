// For hosts that use standalone Asio themselves: the io_context behind a thread's EventLoop.
// Handlers posted to it, and Asio objects made on it, run in the same loop as the library's events.
#pragma once

#include <asio/io_context.hpp>

#include "tolvern/event_loop.h"
#include "tolvern/export.h"

namespace tolvern {

/// The io_context that `loop` runs. Use it on the loop's thread; it lives as long as the loop.
TOLVERN_API asio::io_context& AsioContext(EventLoop& loop);

/// Calls fn(arg) so that a write it makes to a connection whose peer has gone fails instead of
/// raising SIGPIPE in the process: for a C library the host drives on the loop that writes with
/// write(2) (the library's own sockets never raise it). Where writes raise no signal (Windows)
/// this only calls fn(arg).
TOLVERN_API void CallWithoutSigpipe(void (*fn)(void*), void* arg);

}  // namespace tolvern
