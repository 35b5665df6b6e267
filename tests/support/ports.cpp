#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <string>

#include "tolvern/error.h"

namespace tolvern::test {

namespace {

constexpr int kAddressInUse = 10048;

bool PortIsFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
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
