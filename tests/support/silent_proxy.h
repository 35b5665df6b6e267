// A TCP proxy on the test's thread that can fall silent: between a program and a server (a hub
// and Redis), it carries bytes both ways as they come until Silence(), then carries nothing and
// takes no new connection, closing nothing, as a network path that drops every packet would;
// Resume() carries on with what waited meanwhile. A side that closes is passed on once its bytes
// have gone; a side that reset (also while silent) resets the other, and what it had sent and
// still waited here is dropped, as on a path whose packets were lost.
//
//   SilentProxy proxy(redis.Port());
//   Hub hub("redis://127.0.0.1:" + std::to_string(proxy.Port()), "c", "b");
//   proxy.Silence();  ...  proxy.Resume();
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/raw_tcp.h"
#include "tolvern/event_loop.h"

namespace tolvern::test {

class SilentProxy {
 public:
  /// Listens on 127.0.0.1 at a free port; each connection it takes is carried on to
  /// 127.0.0.1:`targetPort`.
  explicit SilentProxy(int targetPort);
  ~SilentProxy();
  SilentProxy(const SilentProxy&) = delete;
  SilentProxy& operator=(const SilentProxy&) = delete;

  int Port() const { return listener_.Port(); }
  /// "redis://127.0.0.1:PORT" for the proxy's port.
  std::string RedisUrl() const;
  void Silence() { silent_ = true; }
  void Resume() { silent_ = false; }
  bool Silent() const { return silent_; }
  /// Connections carried now.
  std::size_t Connections() const { return links_.size(); }

 private:
  struct Direction {
    RawSocket* from = nullptr;
    RawSocket* to = nullptr;
    std::string pending;
    bool ended = false;  // `from` ended: passed on once pending has gone
    bool reset = false;  // `from` reset: `to` is reset
    bool done = false;
  };
  struct Link {
    RawSocket down;  // the program's connection to the proxy
    RawSocket up;    // the proxy's connection to the server
    Direction toServer;
    Direction toProgram;
  };

  void Step();
  static void Move(Direction& d);

  int targetPort_;
  RawListener listener_;
  std::vector<std::unique_ptr<Link>> links_;
  bool silent_ = false;
  Timer poll_;
};

}  // namespace tolvern::test
