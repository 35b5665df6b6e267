// A TCP proxy on the test's thread that re-cuts the byte stream between client endpoints and a
// server: what one side sends reaches the other in pieces of random length, from `shortest` to
// `longest` bytes ({1, 1}: one byte at a time), one piece per direction and connection on each
// loop turn, so a receiver normally reads each piece as an arrival of its own. No byte is
// changed, dropped or reordered; a side that closes is passed on once its bytes have gone.
//
//   RecuttingProxy proxy(serverPort, {1, 1}, seed);
//   client->Connect("127.0.0.1", proxy.Port());      // reaches the server through the proxy
//   proxy.UpstreamId(0);                             // the client ID the server sees for it
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/raw_tcp.h"
#include "tolvern/event_loop.h"

namespace tolvern::test {

class RecuttingProxy {
 public:
  struct Cut {
    std::size_t shortest = 1;
    std::size_t longest = 1;
  };

  /// Listens on 127.0.0.1 at a free port; each connection it takes is carried on to
  /// 127.0.0.1:`targetPort`. The lengths of the pieces come from `seed`.
  RecuttingProxy(int targetPort, Cut cut, uint32_t seed);
  ~RecuttingProxy();
  RecuttingProxy(const RecuttingProxy&) = delete;
  RecuttingProxy& operator=(const RecuttingProxy&) = delete;

  int Port() const { return listener_.Port(); }
  /// Connections taken so far.
  std::size_t Connections() const { return links_.size(); }
  /// The client ID under which the server registers the `index`-th connection (0 first): the
  /// proxy's own end towards the server.
  std::string UpstreamId(std::size_t index) const;
  /// Pieces and bytes handed on so far, both directions together.
  uint64_t Pieces() const { return pieces_; }
  uint64_t Bytes() const { return bytes_; }

  /// Called after every loop turn on which a piece went out (tests sample what the receivers
  /// hold in between).
  std::function<void()> AfterPieces;

 private:
  struct Direction {
    RawSocket* from = nullptr;
    RawSocket* to = nullptr;
    std::string pending;
    std::size_t offset = 0;  // pending bytes before this have gone out
    bool ended = false;      // `from` closed; passed on once pending is empty
    bool passedOn = false;
  };
  struct Link {
    RawSocket down;  // the client's connection to the proxy
    RawSocket up;    // the proxy's connection to the server
    Direction toServer;
    Direction toClient;
  };

  void Step();
  void TakeNewConnections();
  bool Move(Direction& d);  // true when a piece went out
  void ScheduleStep();

  int targetPort_;
  Cut cut_;
  std::mt19937 random_;
  RawListener listener_;
  std::vector<std::unique_ptr<Link>> links_;
  uint64_t pieces_ = 0;
  uint64_t bytes_ = 0;
  bool stepPosted_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Timer poll_;
};

}  // namespace tolvern::test
