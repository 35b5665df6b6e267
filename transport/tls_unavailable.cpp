// A build without OpenSSL (the mingw-w64 cross-build): the endpoints speak plain TCP only, and
// asking for TLS says so before any socket opens.
#include "transport/tls_session.h"

namespace tolvern::transport {

std::shared_ptr<const TlsContext> MakeTlsContext(const TlsSettings& settings, TlsRole /*role*/) {
  if (!settings.enabled) return nullptr;
  throw Error(errc::kInvalidCall, "Tolvern",
              "TLS is not available in this build (the library was built without OpenSSL)");
}

std::unique_ptr<TlsSession> NewTlsSession(const TlsContext& /*context*/,
                                          asio::ip::tcp::socket& /*socket*/,
                                          const std::string& /*serverName*/) {
  return nullptr;  // no context is ever made here
}

}  // namespace tolvern::transport
