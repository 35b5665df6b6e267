// TLS for the socket component: one connection's session over its non-blocking socket
// (TlsSession), made from its endpoint's TlsContext (tls_context.h). The session reads and writes
// the socket itself, through Asio's non-blocking calls (which never raise SIGPIPE), so no byte is
// copied on its way between the socket and OpenSSL's own buffers. tls_openssl.cpp implements it on
// OpenSSL 3; a build without OpenSSL (tls_unavailable.cpp) has no sessions, and MakeTlsContext
// raises "not available in this build" there.
#pragma once

#include <asio/error.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tolvern/tls.h"
#include "transport/asio_errors.h"
#include "transport/send_queue.h"
#include "transport/tls_context.h"

namespace tolvern::transport {

/// The outcome of one step of a handshake or of a shutdown.
enum class TlsStep {
  kDone,       ///< finished
  kWantRead,   ///< call again once the socket is readable
  kWantWrite,  ///< call again once the socket is writable
  kFailed,     ///< failed for good: FailureReason() tells why
};

/// One connection's TLS over a connected non-blocking socket. Never waits; never raises an
/// event. Used on the socket's thread only.
class TlsSession {
 public:
  virtual ~TlsSession() = default;

  /// The socket the session reads and writes moved (to a drain): the session follows it.
  virtual void Rebind(asio::ip::tcp::socket& socket) noexcept = 0;
  /// Takes the handshake as far as the socket allows without waiting.
  virtual TlsStep Handshake() = 0;
  /// Decrypted bytes into [data, data + size), as many as are ready, up to size. When none are:
  /// `ec` is would_block (nothing ready now), eof (the peer closed), the socket's error, or
  /// TlsError() (FailureReason() tells why).
  virtual std::size_t Read(char* data, std::size_t size, asio::error_code& ec) = 0;
  /// Whether the last Read stopped with its buffer full (or the handshake has just ended) while
  /// the session still holds bytes from the socket: a reader must not wait for the socket to
  /// become readable then. (A Read that stopped for want of data leaves at most part of a
  /// record, which only the socket completes.)
  virtual bool HasPending() const noexcept = 0;
  /// Encrypts the queue's bytes from its front and hands them to the system until the queue is
  /// empty (0), the system takes no more (wsa::kWouldBlock) or the connection fails (its
  /// number; errc::kTlsFailed for a TLS failure). Consumes from the queue what was handed over
  /// and adds it to `sent`. The bytes at the queue's front must not change until consumed.
  virtual int32_t Send(SendQueue& queue, int64_t& sent) = 0;
  /// Sends the close notification (the peer reads an orderly end of the TLS stream).
  virtual TlsStep Shutdown() = 0;
  /// Records why the session failed, when that was found outside it (a time limit).
  virtual void Fail(std::string reason) = 0;
  /// Why the session failed: OpenSSL's reason, with the certificate check's when it failed.
  virtual const std::string& FailureReason() const noexcept = 0;
  /// The identity in the peer's certificate, when it was verified; empty otherwise.
  virtual PeerIdentity Identity() const = 0;
};

/// A session of `context` on `socket` (connected). `serverName` (client) is the name the
/// server's certificate must carry and that is sent as the server name indication.
std::unique_ptr<TlsSession> NewTlsSession(const TlsContext& context, asio::ip::tcp::socket& socket,
                                          const std::string& serverName);

}  // namespace tolvern::transport
