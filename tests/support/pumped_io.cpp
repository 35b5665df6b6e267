#include "support/pumped_io.h"

#include <sys/socket.h>

#include <cerrno>

#include "support/pump.h"

namespace tolvern::test {

bool SendPumping(RawSocket& peer, std::string_view data, std::chrono::milliseconds timeout) {
  bool failed = false;
  const bool sent = PumpUntil(
      [&] {
        while (!data.empty()) {
          const ssize_t n =
              ::send(peer.fd(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
          } else if (n < 0 && errno == EINTR) {
            continue;
          } else {
            failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
            return failed;  // no room now: let the loop run
          }
        }
        return true;
      },
      timeout);
  return sent && !failed;
}

}  // namespace tolvern::test
