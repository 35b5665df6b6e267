#include "support/silent_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "support/ports.h"

namespace tolvern::test {

SilentListener::SilentListener() {
  for (int attempt = 0; attempt < 50 && listener_ < 0; ++attempt) {
    const int port = PickFreePort();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A backlog of 0 keeps one connection waiting to be accepted; the next finds it full.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
        ::listen(fd, 0) == 0) {
      listener_ = fd;
      port_ = port;
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (filler_ < 0 || ::connect(filler_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        throw std::runtime_error(std::string("filling the accept queue failed: ") +
                                 std::strerror(errno));
    } else {
      ::close(fd);
    }
  }
  if (listener_ < 0) throw std::runtime_error("no port to listen on silently");
}

SilentListener::~SilentListener() {
  if (filler_ >= 0) ::close(filler_);
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace tolvern::test
