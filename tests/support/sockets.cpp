/*
 * Wraps the socket calls of POSIX and Winsock so that both report results alike: a descriptor or
 * kNoFd, a bool, or a count with -1 for failure. Callers learn the reason from LastError(), which
 * they classify with WouldBlock(), Interrupted() or Aborted(). The usual path is OpenTcp(), then a
 * bind and Listen() or StartConnect(), then Send() and Receive() with Wait() between attempts. No
 * state is kept here except the one-time start of Winsock.
 */
#include "support/sockets.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h.
#include <windows.h>

#include <type_traits>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace tolvern::test::net {

namespace {

#if defined(_WIN32)
// The header spells out Fd without including a system header; this stops the build if that
// spelling ever differs from SOCKET.
static_assert(std::is_same_v<Fd, SOCKET>);
using SockLen = int;
// The static's initialiser runs WSAStartup once per process, even when threads race to the first
// call. Its result is dropped: after a failed start the socket calls that follow fail themselves.
void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
#else
using SockLen = socklen_t;
void StartWinsock() {}
#endif

// Port and address go in network byte order. Port 0 asks bind for a free port, which LocalPort()
// then tells.
sockaddr_in Loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

int PortOf(const sockaddr_in& sa) {
  return ntohs(sa.sin_port);
}

// Gives the level and name that setsockopt and getsockopt need. The level is SOL_SOCKET unless a
// case replaces it, as TCP_NODELAY does because it belongs to TCP.
void Where(Option option, int& level, int& name) {
  level = SOL_SOCKET;
  switch (option) {
    case Option::kNoDelay:
      level = IPPROTO_TCP;
      name = TCP_NODELAY;
      break;
    case Option::kKeepAlive:
      name = SO_KEEPALIVE;
      break;
    case Option::kReceiveBuffer:
      name = SO_RCVBUF;
      break;
  }
}

}  // namespace

Fd OpenTcp() {
  StartWinsock();
#if defined(_WIN32)
  const Fd fd = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                             WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd != kNoFd && !SetBlocking(fd, false)) {
    Close(fd);
    return kNoFd;
  }
  return fd;
#else
  // Setting both flags in the call itself leaves no moment in which another thread could fork and
  // pass the descriptor on.
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#endif
}

void Close(Fd fd) {
  if (fd == kNoFd) return;
#if defined(_WIN32)
  ::closesocket(fd);
#else
  ::close(fd);
#endif
}

bool SetBlocking(Fd fd, bool blocking) {
#if defined(_WIN32)
  u_long nonBlocking = blocking ? 0 : 1;
  return ::ioctlsocket(fd, FIONBIO, &nonBlocking) == 0;
#else
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  // Only O_NONBLOCK changes; the other status flags are written back as they were read.
  return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
#endif
}

bool BindLoopback(Fd fd, int port, bool reuse) {
  // The option has to be set before bind, which is when the system checks whether the address is
  // in use.
  if (reuse) {
    const int one = 1;
#if defined(_WIN32)
    const int option = SO_EXCLUSIVEADDRUSE;
#else
    const int option = SO_REUSEADDR;
#endif
    ::setsockopt(fd, SOL_SOCKET, option, reinterpret_cast<const char*>(&one), sizeof one);
  }
  const sockaddr_in sa = Loopback(port);
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool BindLoopbackSource(Fd fd, int host) {
  sockaddr_in sa = Loopback(0);
  sa.sin_addr.s_addr = htonl((INADDR_LOOPBACK & 0xFFFFFF00u) | static_cast<uint32_t>(host & 0xFF));
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
}

bool Listen(Fd fd, int backlog) {
  return ::listen(fd, backlog) == 0;
}

int StartConnect(Fd fd, int port) {
  const sockaddr_in sa = Loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return 1;
  const int error = LastError();
#if defined(_WIN32)
  return error == WSAEWOULDBLOCK || error == WSAEINPROGRESS ? 0 : -1;
#else
  return error == EINPROGRESS ? 0 : -1;
#endif
}

// Reading SO_ERROR also clears it, so a pending error is reported once and the next call returns
// 0. A caller must act on the first answer.
int ConnectError(Fd fd) {
  int error = 0;
  SockLen len = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) != 0)
    return LastError();
  return error;
}

Fd Accept(Fd listener) {
#if defined(_WIN32)
  const Fd fd = ::accept(listener, nullptr, nullptr);
  if (fd != kNoFd) SetBlocking(fd, false);
  return fd;
#else
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#endif
}

long Send(Fd fd, const char* data, std::size_t size) {
#if defined(_WIN32)
  // Winsock takes the length as an int, so one call offers at most 1 GiB. The caller sees a short
  // count and sends the rest itself.
  const int n = ::send(fd, data, static_cast<int>(size < (1u << 30) ? size : (1u << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
#else
  // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a signal that
  // would end the process. MSG_DONTWAIT keeps the call from waiting even after SetBlocking(fd,
  // true).
  return static_cast<long>(::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT));
#endif
}

long Receive(Fd fd, char* data, std::size_t size) {
#if defined(_WIN32)
  const int n = ::recv(fd, data, static_cast<int>(size < (1u << 30) ? size : (1u << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
#else
  return static_cast<long>(::recv(fd, data, size, MSG_DONTWAIT));
#endif
}

bool SetOption(Fd fd, Option option, int value) {
  int level = 0;
  int name = 0;
  Where(option, level, name);
  return ::setsockopt(fd, level, name, reinterpret_cast<const char*>(&value), sizeof value) == 0;
}

int GetOption(Fd fd, Option option) {
  int level = 0;
  int name = 0;
  Where(option, level, name);
  int value = 0;
  SockLen len = sizeof value;
  if (::getsockopt(fd, level, name, reinterpret_cast<char*>(&value), &len) != 0) return -1;
  return value;
}

int LocalPort(Fd fd) {
  sockaddr_in sa{};
  SockLen len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  return PortOf(sa);
}

int PeerPort(Fd fd) {
  sockaddr_in sa{};
  SockLen len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  return PortOf(sa);
}

int Wait(Fd fd, bool write, int timeoutMs) {
#if defined(_WIN32)
  WSAPOLLFD p{};
  p.fd = fd;
  p.events = write ? POLLWRNORM : POLLRDNORM;
  const int rc = ::WSAPoll(&p, 1, timeoutMs);
  if (rc == SOCKET_ERROR) return -1;
  return rc > 0 ? 1 : 0;
#else
  // poll reports errors and hang-ups without being asked, so they also make rc positive and count
  // as ready.
  pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
  const int rc = ::poll(&p, 1, timeoutMs);
  if (rc < 0) return -1;
  return rc > 0 ? 1 : 0;
#endif
}

void ShutdownWrite(Fd fd) {
#if defined(_WIN32)
  ::shutdown(fd, SD_SEND);
#else
  ::shutdown(fd, SHUT_WR);
#endif
}

void ResetOnClose(Fd fd) {
  ::linger abortive{};
  // Lingering switched on with a time of zero makes close discard unsent data and send a reset
  // instead of the orderly end of stream.
  abortive.l_onoff = 1;
  abortive.l_linger = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
               sizeof abortive);
}

std::string HostName() {
  StartWinsock();
  char name[256] = {};
  // The last byte is never offered to gethostname, so the name stays terminated even if it is cut
  // short.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Read this straight after the failing call, since a later system call may overwrite the value.
int LastError() {
#if defined(_WIN32)
  return ::WSAGetLastError();
#else
  return errno;
#endif
}

bool WouldBlock(int error) {
#if defined(_WIN32)
  return error == WSAEWOULDBLOCK;
#else
  // POSIX lets these two be different values, so both are tested.
  return error == EAGAIN || error == EWOULDBLOCK;
#endif
}

bool Interrupted(int error) {
#if defined(_WIN32)
  return error == WSAEINTR;
#else
  return error == EINTR;
#endif
}

bool Aborted(int error) {
#if defined(_WIN32)
  return error == WSAECONNABORTED || error == WSAECONNRESET;
#else
  return error == ECONNABORTED;
#endif
}

std::string ErrorText(int error) {
#if defined(_WIN32)
  return "Windows Sockets error " + std::to_string(error);
#else
  return std::strerror(error);
#endif
}

}  // namespace tolvern::test::net
