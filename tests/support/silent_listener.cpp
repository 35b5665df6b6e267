/*
 * Listens with a backlog of 0 and then connects a socket of its own that is never accepted, so the
 * queue stays full while both descriptors are open.
 */
#include "support/silent_listener.h"

#include <stdexcept>
#include <string>

#include "support/ports.h"

namespace tolvern::test {

SilentListener::SilentListener() {
  for (int attempt = 0; attempt < 50 && listener_ == net::kNoFd; ++attempt) {
    const int port = PickFreePort();
    const net::Fd fd = net::OpenTcp();
    // Without a socket the loop gives up at once; a port that cannot be bound or listened on costs
    // one of the 50 attempts.
    if (fd == net::kNoFd) break;
    // A backlog of 0 keeps one connection waiting to be accepted; the next finds it full.
    if (net::BindLoopback(fd, port, false) && net::Listen(fd, 0)) {
      listener_ = fd;
      port_ = port;
      filler_ = net::OpenTcp();
      const int started = filler_ == net::kNoFd ? -1 : net::StartConnect(filler_, port);
      // Being writable is not enough, since a failed connect ends the wait too; ConnectError tells
      // the two apart.
      const bool connected = started == 1 || (started == 0 && net::Wait(filler_, true, 5000) == 1 &&
                                              net::ConnectError(filler_) == 0);
      if (!connected)
        throw std::runtime_error("filling the accept queue failed: " +
                                 net::ErrorText(net::LastError()));
    } else {
      net::Close(fd);
    }
  }
  if (listener_ == net::kNoFd) throw std::runtime_error("no port to listen on silently");
}

SilentListener::~SilentListener() {
  net::Close(filler_);
  net::Close(listener_);
}

}  // namespace tolvern::test
