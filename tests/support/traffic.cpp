/*
 * Makes payloads whose order can be checked and sends them from a thread that shares `sent` and
 * `stop` with the test, until destruction sets `stop` and joins it.
 */
#include "support/traffic.h"

#include <algorithm>

#include "support/server_peers.h"
#include "support/sockets.h"

namespace tolvern::test {

// The letters step by 7, and every 4099 bytes the cycle shifts by one; seed 1 starts "bipw".
std::string Pattern(std::size_t size, unsigned seed) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>('a' + (i * 7 + i / 4099 + seed) % 26);
  return text;
}

std::string NumberedFrames(int64_t count) {
  std::string frames;
  // A frame is 10 bytes plus its digits, so 17 covers numbers of up to seven digits.
  frames.reserve(static_cast<std::size_t>(count) * 17);
  for (int64_t i = 0; i < count; ++i) frames += WireFrame(1001, false, std::to_string(i));
  return frames;
}

double MiB(int64_t bytes) {
  return static_cast<double>(bytes) / 1048576.0;
}

Sender::Sender(RawSocket& peer, std::string_view bytes) : bytes_(bytes) {
  thread_ = std::thread([this, fd = peer.fd()] {
    while (sent < bytes_.size() && !stop) {
      // At most 64 KiB a call, so `stop` is looked at between pieces.
      const long n = net::Send(fd, bytes_.data() + sent,
                               std::min<std::size_t>(bytes_.size() - sent, 64 << 10));
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && net::WouldBlock(net::LastError())) {
        net::Wait(fd, true, 10);  // until the system takes more (or a look at `stop`)
      } else {
        return;
      }
    }
  });
}

Sender::~Sender() {
  stop = true;
  thread_.join();
}

}  // namespace tolvern::test
