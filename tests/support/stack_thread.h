// A thread with a stack of a given size, for tests that show a host's stack stays bounded
// whatever its peers send: std::thread takes the system's default (8 MiB on Linux, 1 MiB on
// Windows), so a test on it would not notice a stack that grows to a few MiB.
#pragma once

#include <cstddef>
#include <functional>

namespace tolvern::test {

/// Runs `fn` on a new thread whose stack is `stackBytes` and waits for it to end. An exception
/// `fn` throws is passed on to the caller; false when the system refused to make the thread.
bool RunOnStack(std::size_t stackBytes, const std::function<void()>& fn);

}  // namespace tolvern::test
