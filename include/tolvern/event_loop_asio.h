/// @file
/// For hosts that use standalone Asio themselves: the io_context behind a thread's EventLoop.
/// Handlers posted to it, and Asio objects made on it, run in the same loop as the library's
/// events. Everything here belongs on the loop's own thread.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>

#include "tolvern/event_loop.h"
#include "tolvern/export.h"

namespace tolvern {

/// The io_context that `loop` runs. Use it on the loop's thread; it lives as long as the loop.
/// Raises nothing.
TOLVERN_API asio::io_context& AsioContext(EventLoop& loop);

/// Calls fn(arg) so that a write it makes to a connection whose peer has gone fails instead of
/// raising SIGPIPE in the process: for a C library the host drives on the loop that writes with
/// write(2) (the library's own sockets never raise it). Where writes raise no signal (Windows)
/// this only calls fn(arg). Raises nothing of its own.
TOLVERN_API void CallWithoutSigpipe(void (*fn)(void*), void* arg);

/// Keep-alive for a TCP connection a host drives on the loop (a client library's connection): the
/// system probes the peer after `idle` without traffic, every `interval`, and gives up after
/// `count` probes unanswered; data unacknowledged for `userTimeout` ends the connection too
/// (where the system has that; zero leaves the system's). Times are rounded up to whole seconds
/// (the user time-out to milliseconds). Returns false when the system refused an option (the
/// connection is not changed beyond what it took); raises nothing.
TOLVERN_API bool SetTcpKeepAlive(asio::ip::tcp::socket& socket, std::chrono::milliseconds idle,
                                 std::chrono::milliseconds interval, int count,
                                 std::chrono::milliseconds userTimeout);

}  // namespace tolvern
