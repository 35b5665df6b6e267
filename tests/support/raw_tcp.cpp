/*
 * Plays TCP peers and listeners on the loopback address over the net:: socket calls. Operations
 * are tried first, and WaitFor polls when the kernel has nothing to give or no room, except that
 * ReceiveExactly waits before each read. Timeouts become a fixed deadline once per call, so
 * repeated waits share one allowance. Each object owns one descriptor, with kNoFd marking an
 * object that was moved from or closed, and failures leave through Fail as exceptions.
 */
#include "support/raw_tcp.h"

#include <stdexcept>
#include <utility>

#include "support/ports.h"

namespace tolvern::test {

namespace {

using Clock = std::chrono::steady_clock;

// An error of 0 means there is no system error to describe, as with a timeout, and the text stands
// alone.
[[noreturn]] void Fail(const std::string& what, int error) {
  throw std::runtime_error(error == 0 ? what : what + ": " + net::ErrorText(error));
}
// Takes the error of the latest socket call, so it belongs directly after the call that failed.
[[noreturn]] void Fail(const std::string& what) {
  Fail(what, net::LastError());
}

/// Waits until `fd` is readable (or writable) or `deadline` passes; true when ready.
bool WaitFor(net::Fd fd, bool write, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The remaining time is worked out anew on each round, so interruptions do not extend the
    // wait. Exactly 0 ms left still polls once without waiting, which lets a zero timeout find a
    // descriptor that is ready already.
    if (left.count() < 0) return false;
    const int rc = net::Wait(fd, write, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (!net::Interrupted(net::LastError())) Fail("poll");
  }
}

}  // namespace

// The source is left with kNoFd, so its destructor does not close the descriptor taken over here.
RawSocket::RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, net::kNoFd)) {}
RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  if (this != &other) {
    // The connection held so far is closed first, or its descriptor would be lost. The self check
    // above keeps an object from closing the very one it is to keep.
    Close();
    fd_ = std::exchange(other.fd_, net::kNoFd);
  }
  return *this;
}
RawSocket::~RawSocket() {
  Close();
}

RawSocket RawSocket::Connect(int port, int receiveBuffer, std::chrono::milliseconds timeout) {
  return ConnectSocket(0, port, receiveBuffer, timeout);
}

RawSocket RawSocket::ConnectFrom(int source, int port, std::chrono::milliseconds timeout) {
  return ConnectSocket(source, port, 0, timeout);
}

RawSocket RawSocket::ConnectSocket(int source, int port, int receiveBuffer,
                                   std::chrono::milliseconds timeout) {
  // From here `s` owns the descriptor, so a Fail on any later line also closes it.
  RawSocket s(net::OpenTcp());
  if (!s.valid()) Fail("socket");
  // Set before connecting, because TCP agrees its window scaling during the handshake.
  if (receiveBuffer > 0) net::SetOption(s.fd_, net::Option::kReceiveBuffer, receiveBuffer);
  if (source > 0 && !net::BindLoopbackSource(s.fd_, source)) Fail("bind");
  const int started = net::StartConnect(s.fd_, port);
  if (started < 0) Fail("connect");
  // A result of 0 means the attempt is still under way; a positive one needs no wait.
  if (started == 0) {
    if (!WaitFor(s.fd_, true, Clock::now() + timeout)) Fail("connect timed out", 0);
    // A socket also turns writable when its connection attempt fails, so readiness alone does not
    // prove success.
    if (const int error = net::ConnectError(s.fd_)) Fail("connect", error);
  }
  return s;
}

RawSocket RawSocket::StartConnect(int port) {
  RawSocket s(net::OpenTcp());
  if (!s.valid()) Fail("socket");
  // Both finished and pending attempts are accepted, so a later refusal shows up only when the
  // socket is used.
  if (net::StartConnect(s.fd_, port) < 0) Fail("connect");
  return s;
}

int RawSocket::LocalPort() const {
  const int port = net::LocalPort(fd_);
  if (port < 0) Fail("getsockname");
  return port;
}

void RawSocket::SendAll(std::string_view data, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    const long n = net::Send(fd_, data.data(), data.size());
    if (n > 0) {
      // The kernel may take only a part: if 60000 of 100000 bytes go out, the next round offers
      // the other 40000.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int error = net::LastError();
    if (n < 0 && net::WouldBlock(error)) {
      if (!WaitFor(fd_, true, deadline)) Fail("send timed out", 0);
    } else if (n < 0 && !net::Interrupted(error)) {
      Fail("send", error);
    }
  }
}

std::string RawSocket::TryReceive(bool* closed) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const long n = net::Receive(fd_, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    const int error = n < 0 ? net::LastError() : 0;
    if (n < 0 && net::Interrupted(error)) continue;
    // Zero bytes means end of stream, and an error other than "would block" also counts as closed.
    // Data read before that is still returned.
    if (closed) *closed = n == 0 || !net::WouldBlock(error);
    return out;  // nothing more now, end of stream or an error
  }
}

std::string RawSocket::ReceiveExactly(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  while (out.size() < n) {
    // The deadline covers the whole message, not each piece. For `n` of 0 the loop is skipped and
    // the socket is not touched.
    if (!WaitFor(fd_, false, deadline)) Fail("receive timed out", 0);
    char buffer[65536];
    // Never asks for more than is missing, so bytes after the first `n` stay in the kernel for the
    // next call.
    const long got = net::Receive(fd_, buffer, std::min(sizeof buffer, n - out.size()));
    if (got > 0) {
      out.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      throw std::runtime_error("peer closed after " + std::to_string(out.size()) + " bytes");
    } else if (const int error = net::LastError();
               !net::WouldBlock(error) && !net::Interrupted(error)) {
      Fail("recv", error);
    }
  }
  return out;
}

bool RawSocket::PeerClosed() {
  char buffer[65536];
  for (;;) {
    const long n = net::Receive(fd_, buffer, sizeof buffer);
    if (n == 0) return true;
    // End of stream is reported only after the data before it, so that data must be read away
    // first.
    if (n > 0) continue;
    const int error = net::LastError();
    if (net::Interrupted(error)) continue;
    return !net::WouldBlock(error);  // a reset counts as closed
  }
}

bool RawSocket::WaitPeerClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!PeerClosed()) {
    // PeerClosed() has emptied the socket, so this wakes for new data or the close; unread data
    // would make it return at once, over and over.
    if (!WaitFor(fd_, false, deadline)) return false;
  }
  return true;
}

void RawSocket::ShutdownWrite() {
  net::ShutdownWrite(fd_);
}

void RawSocket::Close() {
  // Clears `fd_` as it closes, so a second Close() or the destructor finds nothing to do.
  if (fd_ != net::kNoFd) net::Close(std::exchange(fd_, net::kNoFd));
}

void RawSocket::Reset() {
  if (fd_ == net::kNoFd) return;
  // The option must be set while the descriptor is open, as it decides how the following Close()
  // ends the connection.
  net::ResetOnClose(fd_);
  Close();
}

RawListener RawListener::Open(int backlog) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = PickFreePort();
    const net::Fd fd = net::OpenTcp();
    if (fd == net::kNoFd) Fail("socket");
    // Another program may take the port between picking and binding it, so a failed bind or listen
    // leads to a new port, up to 50 times.
    if (net::BindLoopback(fd, port, true) && net::Listen(fd, backlog)) return RawListener(fd, port);
    net::Close(fd);
  }
  Fail("no port to listen on");
}

RawListener::RawListener(RawListener&& other) noexcept
    : fd_(std::exchange(other.fd_, net::kNoFd)), port_(other.port_) {}
RawListener& RawListener::operator=(RawListener&& other) noexcept {
  if (this != &other) {
    net::Close(fd_);
    fd_ = std::exchange(other.fd_, net::kNoFd);
    port_ = other.port_;
  }
  return *this;
}
RawListener::~RawListener() {
  net::Close(fd_);
}

RawSocket RawListener::Accept(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto s = TryAccept()) return std::move(*s);
    // Being ready is no promise: the waiting connection can vanish before it is accepted, so the
    // loop tries again until the deadline.
    if (!WaitFor(fd_, false, deadline)) Fail("accept timed out", 0);
  }
}

std::optional<RawSocket> RawListener::TryAccept() {
  const net::Fd fd = net::Accept(fd_);
  if (fd != net::kNoFd) return RawSocket(fd);
  const int error = net::LastError();
  // A connection that was given up before being accepted is treated like none waiting, not as a
  // failure of the listener.
  if (net::WouldBlock(error) || net::Interrupted(error) || net::Aborted(error)) return std::nullopt;
  Fail("accept", error);
}

}  // namespace tolvern::test
