// Raw peers that move more than the kernel buffers hold while the server they talk to runs on
// the same thread: the sending waits by pumping the thread's EventLoop, never by blocking.
#pragma once

#include <chrono>
#include <string_view>

#include "support/raw_tcp.h"

namespace tolvern::test {

/// Sends all of `data` on `peer`, pumping the loop while the kernel has no room. False when
/// `timeout` passed first or the connection failed.
bool SendPumping(RawSocket& peer, std::string_view data,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace tolvern::test
