// A listening socket on 127.0.0.1 that answers no further connection attempt: its accept
// queue holds one connection and is full, so the system drops later attempts unanswered, as a
// host behind a firewall that drops packets would. For tests of connect time limits.
#pragma once

#include "support/sockets.h"

namespace tolvern::test {

class SilentListener {
 public:
  /// Listens on a free port below 32768 and fills its queue.
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int Port() const { return port_; }

 private:
  net::Fd listener_ = net::kNoFd;
  net::Fd filler_ = net::kNoFd;
  int port_ = 0;
};

}  // namespace tolvern::test
