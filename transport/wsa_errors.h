// Windows Sockets error numbers: the numbers the socket component reports on every platform, so
// that the same failure carries the same number everywhere.
#pragma once

#include <cstdint>
#include <string>

#include "tolvern/error.h"

namespace tolvern::transport {

/// The Windows Sockets numbers, as the public errc names them (wsa::kConnectionReset).
namespace wsa = ::tolvern::errc;

// The system's own error values become these numbers in the platform seam
// (platform::WsaNumber in platform.h).

/// The description of a Windows Sockets number ("Connection refused"); "" for 0.
std::string WsaDescription(int32_t number);
/// The component's error for `number`: source kSocketErrorSource and its description.
Error SocketError(int32_t number);

}  // namespace tolvern::transport
