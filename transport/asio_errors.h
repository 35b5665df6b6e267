// Asio's error codes as the socket component reports them: Windows Sockets numbers.
#pragma once

#include <asio/error.hpp>
#include <cstdint>
#include <system_error>

#include "transport/platform.h"
#include "transport/wsa_errors.h"

namespace tolvern::transport {

/// The category of the error codes a TLS session gives for TLS failures (tls_session.h).
const std::error_category& TlsCategory() noexcept;
/// An error code of TlsCategory().
inline asio::error_code TlsError() {
  return asio::error_code(1, TlsCategory());
}

/// The Windows Sockets number of `ec`: 0 for success; the system's error through the platform's
/// mapping; errc::kTlsFailed for a TLS failure; WSASYSCALLFAILURE (10107) for an error of Asio's
/// own.
inline int32_t CodeOf(const asio::error_code& ec) {
  if (!ec) return 0;
  if (ec.category() == asio::system_category()) return platform::WsaNumber(ec.value());
  if (ec.category() == TlsCategory()) return errc::kTlsFailed;
  return wsa::kSystemCallFailure;
}

/// True when a non-blocking operation failed only because it would have had to wait.
inline bool WouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace tolvern::transport
