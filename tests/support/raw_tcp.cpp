#include "support/raw_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "support/ports.h"

namespace tolvern::test {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in Loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

/// Waits for `events` on `fd` until `deadline`; true when ready.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) Fail("poll");
  }
}

}  // namespace

RawSocket::RawSocket(RawSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
RawSocket& RawSocket::operator=(RawSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
RawSocket::~RawSocket() {
  Close();
}

RawSocket RawSocket::Connect(int port, int receiveBuffer, std::chrono::milliseconds timeout) {
  RawSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) Fail("socket");
  if (receiveBuffer > 0) {
    ::setsockopt(s.fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  const sockaddr_in sa = Loopback(port);
  if (::connect(s.fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) Fail("connect");
    if (!WaitFor(s.fd_, POLLOUT, Clock::now() + timeout)) Fail("connect timed out");
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) {
      errno = error;
      Fail("connect");
    }
  }
  return s;
}

RawSocket RawSocket::StartConnect(int port) {
  RawSocket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.valid()) Fail("socket");
  const sockaddr_in sa = Loopback(port);
  if (::connect(s.fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 &&
      errno != EINPROGRESS)
    Fail("connect");
  return s;
}

int RawSocket::LocalPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) Fail("getsockname");
  return ntohs(sa.sin_port);
}

void RawSocket::SendAll(std::string_view data, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd_, POLLOUT, deadline)) Fail("send timed out");
    } else if (n < 0 && errno != EINTR) {
      Fail("send");
    }
  }
}

std::string RawSocket::TryReceive() {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return out;  // nothing more now, end of stream or an error
  }
}

std::string RawSocket::ReceiveExactly(std::size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  while (out.size() < n) {
    if (!WaitFor(fd_, POLLIN, deadline)) Fail("receive timed out");
    char buffer[65536];
    const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), MSG_DONTWAIT);
    if (got > 0) {
      out.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      throw std::runtime_error("peer closed after " + std::to_string(out.size()) + " bytes");
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Fail("recv");
    }
  }
  return out;
}

bool RawSocket::PeerClosed() {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;  // a reset counts as closed
  }
}

bool RawSocket::WaitPeerClosed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!PeerClosed()) {
    if (!WaitFor(fd_, POLLIN, deadline)) return false;
  }
  return true;
}

void RawSocket::ShutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

void RawSocket::Close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

void RawSocket::Reset() {
  if (fd_ < 0) return;
  const ::linger abortive{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  Close();
}

RawListener RawListener::Open(int backlog) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = PickFreePort();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) Fail("socket");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in sa = Loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
        ::listen(fd, backlog) == 0) {
      return RawListener(fd, port);
    }
    ::close(fd);
  }
  Fail("no port to listen on");
}

RawListener::RawListener(RawListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
RawListener& RawListener::operator=(RawListener&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}
RawListener::~RawListener() {
  if (fd_ >= 0) ::close(fd_);
}

RawSocket RawListener::Accept(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto s = TryAccept()) return std::move(*s);
    if (!WaitFor(fd_, POLLIN, deadline)) Fail("accept timed out");
  }
}

std::optional<RawSocket> RawListener::TryAccept() {
  const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) return RawSocket(fd);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
    return std::nullopt;
  }
  Fail("accept");
}

}  // namespace tolvern::test
