// Plain sockets on 127.0.0.1 with timeouts (support/sockets.h): tests use them to play a peer that
// writes exact bytes, stops reading, resets, and so on. Failures throw std::runtime_error.
//
// The blocking calls do not run the EventLoop: use them only when the other side needs no loop
// turn (the kernel completes a connect to a listening socket and buffers what is sent). To wait
// for something the library sends, pump: PumpUntil([&] { got += peer.TryReceive(); ... }).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "support/sockets.h"

namespace tolvern::test {

class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(net::Fd fd) : fd_(fd) {}
  RawSocket(RawSocket&& other) noexcept;
  RawSocket& operator=(RawSocket&& other) noexcept;
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  ~RawSocket();

  /// Connects to 127.0.0.1:`port`. With `receiveBuffer` > 0 the kernel's receive buffer is set
  /// to that many bytes first (a small one makes a peer that stops reading fill up quickly).
  static RawSocket Connect(int port, int receiveBuffer = 0,
                           std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// Connect, from the loopback address 127.0.0.`source` (2: 127.0.0.2).
  static RawSocket ConnectFrom(int source, int port,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// Starts connecting to 127.0.0.1:`port` and returns at once, connected or not.
  static RawSocket StartConnect(int port);

  net::Fd fd() const { return fd_; }
  bool valid() const { return fd_ != net::kNoFd; }
  /// This end's port, as the system numbers it (0 to 65535).
  int LocalPort() const;

  /// Sends all of `data`, waiting up to `timeout` for room.
  void SendAll(std::string_view data, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// What has arrived and not been taken yet, without waiting ("" when nothing). With `closed`,
  /// also whether the peer has closed (end of stream or reset) after it.
  std::string TryReceive(bool* closed = nullptr);
  /// Waits until `n` bytes have arrived and returns them.
  std::string ReceiveExactly(std::size_t n,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// True once the peer has closed (end of stream or reset); discards data that arrives.
  /// Does not wait.
  bool PeerClosed();
  /// Waits up to `timeout` for PeerClosed().
  bool WaitPeerClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  /// Ends this side's sending (the peer reads end of stream) but keeps reading.
  void ShutdownWrite();
  /// Closes in order (the peer reads end of stream).
  void Close();
  /// Closes abortively: the peer sees a reset.
  void Reset();

 private:
  /// Connect from 127.0.0.`source` (0: the system's choice).
  static RawSocket ConnectSocket(int source, int port, int receiveBuffer,
                                 std::chrono::milliseconds timeout);
  net::Fd fd_ = net::kNoFd;
};

class RawListener {
 public:
  /// Listens on 127.0.0.1 on a free port, with `backlog` connections waiting at most (the
  /// system keeps one more; once they wait, it drops further connection requests unanswered).
  static RawListener Open(int backlog = 128);
  RawListener(RawListener&&) noexcept;
  RawListener& operator=(RawListener&&) noexcept;
  ~RawListener();

  int Port() const { return port_; }
  /// Waits up to `timeout` for a connection.
  RawSocket Accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  /// A connection that is already waiting, if any.
  std::optional<RawSocket> TryAccept();

 private:
  RawListener(net::Fd fd, int port) : fd_(fd), port_(port) {}
  net::Fd fd_ = net::kNoFd;
  int port_ = 0;
};

}  // namespace tolvern::test
