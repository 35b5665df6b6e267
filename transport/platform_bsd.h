// The part of the BSD socket interface that POSIX and Winsock share, for the two platform files
// only: each includes its system headers first, then this file, which defines the platform
// functions that read the same on both (one platform file is built, so each is defined once).
// Failures become Windows Sockets numbers, which is where the two differ.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "transport/platform.h"
#include "transport/wsa_errors.h"

namespace tolvern::transport::platform::bsd {

/// The failure of the socket call just made, as a Windows Sockets number.
inline int32_t LastError() noexcept {
#if defined(_WIN32)
  return WsaNumber(::WSAGetLastError());
#else
  return WsaNumber(errno);
#endif
}

/// `address` (host byte order) and `port` as a socket address.
inline sockaddr_in IPv4(uint32_t address, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(address);
  return sa;
}

/// The level and name of `option` for setsockopt.
inline void OptionName(Option option, int& level, int& name) {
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
    case Option::kSendBuffer:
      name = SO_SNDBUF;
      break;
  }
}

/// ResolveIPv4 of platform.h; `fromAddrInfo` gives the Windows Sockets number of a getaddrinfo
/// result.
inline int32_t ResolveIPv4(const std::string& name, uint32_t& address,
                           int32_t (*fromAddrInfo)(int)) {
  in_addr numeric{};
  if (::inet_pton(AF_INET, name.c_str(), &numeric) == 1) {
    address = ntohl(numeric.s_addr);
    return 0;
  }
  if (name.empty()) return wsa::kHostNotFound;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
  if (rc != 0) return fromAddrInfo(rc);
  int32_t result = wsa::kHostNotFound;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sa;
      std::memcpy(&sa, a->ai_addr, sizeof sa);
      address = ntohl(sa.sin_addr.s_addr);
      result = 0;
      break;
    }
  }
  ::freeaddrinfo(found);
  return result;
}

}  // namespace tolvern::transport::platform::bsd

namespace tolvern::transport::platform {

// NOLINTBEGIN(misc-definitions-in-headers): only the one platform file of a build includes this

int32_t BindIPv4(SocketHandle socket, uint32_t address, uint16_t port) noexcept {
  const sockaddr_in sa = bsd::IPv4(address, port);
  return ::bind(socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 ? 0
                                                                                : bsd::LastError();
}

bool LocalIPv4(SocketHandle socket, uint32_t& address, uint16_t& port) noexcept {
  sockaddr_in sa{};
  socklen_t length = sizeof sa;
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&sa), &length) != 0 ||
      sa.sin_family != AF_INET) {
    return false;
  }
  address = ntohl(sa.sin_addr.s_addr);
  port = ntohs(sa.sin_port);
  return true;
}

// NOLINTEND(misc-definitions-in-headers)

}  // namespace tolvern::transport::platform
