/*
 * Does its sending inside the condition it hands to PumpUntil, so each turn of the loop is
 * followed by another attempt with what is left of `data`.
 */
#include "support/pumped_io.h"

#include "support/pump.h"

namespace tolvern::test {

bool SendPumping(RawSocket& peer, std::string_view data, std::chrono::milliseconds timeout) {
  bool failed = false;
  const bool sent = PumpUntil(
      [&] {
        while (!data.empty()) {
          const long n = net::Send(peer.fd(), data.data(), data.size());
          const int error = n < 0 ? net::LastError() : 0;
          if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
          } else if (n < 0 && net::Interrupted(error)) {
            continue;
          } else {
            // A hard error also returns true, which stops the pumping at once; `failed` then makes
            // the result false.
            failed = n < 0 && !net::WouldBlock(error);
            return failed;  // no room now: let the loop run
          }
        }
        return true;
      },
      timeout);
  return sent && !failed;
}

}  // namespace tolvern::test
