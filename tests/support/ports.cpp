#include "support/ports.h"

#include <random>
#include <stdexcept>
#include <string>

#include "support/sockets.h"
#include "tolvern/error.h"

namespace tolvern::test {

namespace {

constexpr int kAddressInUse = 10048;

bool PortIsFree(int port) {
  const net::Fd fd = net::OpenTcp();
  if (fd == net::kNoFd) return false;
  // With address reuse, as the listeners bind, a port whose old connections wait out their time
  // is free too.
  const bool free = net::BindLoopback(fd, port, true);
  net::Close(fd);
  return free;
}

}  // namespace

int PickFreePort(int first, int last) {
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(first, last);
  for (int i = 0; i < 1000; ++i) {
    const int port = pick(random);
    if (PortIsFree(port)) return port;
  }
  throw std::runtime_error("no free port in " + std::to_string(first) + "-" + std::to_string(last));
}

int StartOnFreePort(const std::function<void(int port)>& start, int tries) {
  for (int i = 1;; ++i) {
    const int port = PickFreePort();
    try {
      start(port);
      return port;
    } catch (const Error& e) {
      if (e.Number() != kAddressInUse || i >= tries) throw;
    }
  }
}

}  // namespace tolvern::test
