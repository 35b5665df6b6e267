// Free TCP ports for tests: random in a range below 32768 (the endpoints take 16-bit signed
// ports, and the system hands out its own ports from 32768 up), retried when taken.
#pragma once

#include <functional>

namespace tolvern::test {

/// A port on 127.0.0.1 that nothing is bound to right now, random in [first, last].
int PickFreePort(int first = 20000, int last = 32000);

/// Calls `start(port)` with free ports until it does not fail with "address in use" (10048) or
/// the tries run out (the last failure is thrown). Returns the port that worked. For starting a
/// listener without racing other processes for the port.
int StartOnFreePort(const std::function<void(int port)>& start, int tries = 50);

}  // namespace tolvern::test
