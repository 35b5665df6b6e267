// An endpoint's TLS configuration (TlsContext), read once from its TlsSettings, for the
// endpoints to hand their connections (SocketX::Tls). No Asio and no OpenSSL here: the sessions
// that use it are in tls_session.h.
#pragma once

#include <chrono>
#include <memory>

#include "tolvern/tls.h"

namespace tolvern::transport {

/// Which end of the handshake a connection takes.
enum class TlsRole { kClient, kServer };

/// An endpoint's TLS configuration: its certificate and key, the authorities it trusts and how
/// it verifies its peers, shared by the connections of its thread. Immutable once made.
class TlsContext {
 public:
  virtual ~TlsContext() = default;
  virtual TlsRole Role() const noexcept = 0;
};

/// Reads `settings` for an endpoint of `role`: nullptr when they turn TLS off. Raises
/// tolvern::Error 5 naming the file for a file that cannot be read or used, a key that does not
/// match its certificate, or settings that cannot work together; "not available in this build"
/// where the library was built without OpenSSL. No error text holds a key or a passphrase.
std::shared_ptr<const TlsContext> MakeTlsContext(const TlsSettings& settings, TlsRole role);

/// The longest a handshake may take unless the endpoint sets its own.
constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{10000};

}  // namespace tolvern::transport
