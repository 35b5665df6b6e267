// What both endpoints do with the address and port they are given: the port convention and the
// "address:port" text that names a connection's end.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "tolvern/error.h"

namespace tolvern::detail {

constexpr int32_t kDefaultPort = 1678;

/// The port both endpoints use for `port`: the value when above 0, otherwise 1678, as the
/// component's 16-bit signed port. Raises 6 (Overflow) above 32767.
inline int16_t ChoosePort(int32_t port) {
  if (port <= 0) port = kDefaultPort;
  if (port > std::numeric_limits<int16_t>::max()) throw Error::Standard(errc::kOverflow);
  return static_cast<int16_t>(port);
}

constexpr std::chrono::seconds kDefaultKeepAliveIdle{60};
constexpr std::chrono::seconds kLongestKeepAliveIdle{32767};  // what every system takes

/// The keep-alive idle time both endpoints use for `idle`: negative the default 60 s, 0 off,
/// otherwise as given. Raises 6 (Overflow) above 32767 s.
inline std::chrono::seconds KeepAliveIdle(std::chrono::seconds idle) {
  if (idle.count() < 0) return kDefaultKeepAliveIdle;
  if (idle > kLongestKeepAliveIdle) throw Error::Standard(errc::kOverflow);
  return idle;
}

/// The ID of a connection's end: its address, ":", and its port as a signed 16-bit number (port
/// 50000 gives "-15536").
inline std::string EndpointID(const std::string& address, int16_t port) {
  std::string id = address;
  id.append(":").append(std::to_string(port));
  return id;
}

}  // namespace tolvern::detail
