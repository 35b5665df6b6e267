// For hosts that use standalone Asio themselves: the io_context behind a thread's EventLoop.
// Handlers posted to it, and Asio objects made on it, run in the same loop as the library's events.
#pragma once

#include <asio/io_context.hpp>

#include "tolvern/event_loop.h"
#include "tolvern/export.h"

namespace tolvern {

/// The io_context that `loop` runs. Use it on the loop's thread; it lives as long as the loop.
TOLVERN_API asio::io_context& AsioContext(EventLoop& loop);

}  // namespace tolvern
