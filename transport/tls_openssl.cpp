// TlsContext and TlsSession on OpenSSL 3. A session's BIO reads and writes the connection's
// socket directly with Asio's non-blocking calls, so OpenSSL encrypts into its own record buffer
// and hands that to the system, and decrypts from its read-ahead buffer straight into the
// reader's: no byte is copied on the way beyond what TLS itself does.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <asio/ip/address.hpp>
#include <cstring>
#include <filesystem>
#include <utility>

#include "transport/asio_errors.h"
#include "transport/tls_session.h"
#include "transport/wsa_errors.h"

namespace tolvern::transport {

namespace {

using tcp = asio::ip::tcp;

// What OpenSSL reads from the socket at once when it can: several records per system call.
constexpr long kReadAheadBytes = 64 << 10;
// The most plaintext one record carries; shorter writes are gathered up to it.
constexpr std::size_t kRecordBytes = 16 << 10;
// The records of a long write are handed to the system this many bytes at a time, not one
// system call each (the system then moves them in larger segments too).
constexpr std::size_t kHandOverBytes = 256 << 10;

[[noreturn]] void SettingsError(const std::string& what) {
  throw Error(errc::kInvalidCall, "Tolvern", "TLS settings: " + what);
}

std::string Quoted(const std::string& path) {
  return "\"" + path + "\"";
}

/// OpenSSL's reason for the first error in this thread's queue ("" when none), and empties the
/// queue. Its texts name what failed ("no start line", "bad decrypt", "certificate verify
/// failed"), never a key's content.
std::string TakeOpenSslReason() {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return {};
  if (const char* reason = ERR_reason_error_string(first)) return reason;
  std::array<char, 256> text{};
  ERR_error_string_n(first, text.data(), text.size());
  return text.data();
}

std::string ReasonOr(const std::string& fallback) {
  std::string reason = TakeOpenSslReason();
  return reason.empty() ? fallback : reason;
}

/// The passphrase of an encrypted key: the settings' while the key is read, none otherwise, so
/// OpenSSL never asks on the terminal.
int Passphrase(char* buffer, int size, int /*writing*/, void* userdata) {
  const auto* password = static_cast<const std::string*>(userdata);
  if (!password || password->empty() || size <= 0) return 0;
  const int length = static_cast<int>(std::min(password->size(), static_cast<std::size_t>(size)));
  std::memcpy(buffer, password->data(), static_cast<std::size_t>(length));
  return length;
}

class OpenSslContext final : public TlsContext {
 public:
  OpenSslContext(TlsRole role, SSL_CTX* ctx) : role_(role), ctx_(ctx) {}
  ~OpenSslContext() override { SSL_CTX_free(ctx_); }
  OpenSslContext(const OpenSslContext&) = delete;
  OpenSslContext& operator=(const OpenSslContext&) = delete;

  TlsRole Role() const noexcept override { return role_; }
  SSL_CTX* Native() const noexcept { return ctx_; }

 private:
  TlsRole role_;
  SSL_CTX* ctx_;
};

/// SSL_CTX owned until it is handed to an OpenSslContext.
struct CtxHolder {
  SSL_CTX* ctx = nullptr;
  ~CtxHolder() { SSL_CTX_free(ctx); }
};

void LoadCertificateAndKey(SSL_CTX* ctx, const TlsSettings& settings) {
  if (SSL_CTX_use_certificate_chain_file(ctx, settings.certificateFile.c_str()) != 1) {
    SettingsError("the certificate file " + Quoted(settings.certificateFile) +
                  " cannot be used: " + ReasonOr("not a PEM certificate"));
  }
  SSL_CTX_set_default_passwd_cb_userdata(ctx,
                                         const_cast<std::string*>(&settings.privateKeyPassword));
  const int loaded =
      SSL_CTX_use_PrivateKey_file(ctx, settings.privateKeyFile.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);  // the passphrase is not kept
  if (loaded != 1) {
    const std::string reason = ReasonOr("not a PEM private key");
    if (reason.find("values mismatch") != std::string::npos) {
      SettingsError("the private key file " + Quoted(settings.privateKeyFile) +
                    " does not match the certificate in " + Quoted(settings.certificateFile));
    }
    SettingsError("the private key file " + Quoted(settings.privateKeyFile) +
                  " cannot be used: " + reason);
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    SettingsError("the private key file " + Quoted(settings.privateKeyFile) +
                  " does not match the certificate in " + Quoted(settings.certificateFile));
  }
}

void LoadAuthorities(SSL_CTX* ctx, const TlsSettings& settings, TlsRole role) {
  std::error_code ec;
  const bool folder = std::filesystem::is_directory(settings.caFile, ec);
  const int loaded = folder ? SSL_CTX_load_verify_dir(ctx, settings.caFile.c_str())
                            : SSL_CTX_load_verify_file(ctx, settings.caFile.c_str());
  if (loaded != 1) {
    SettingsError("the CA file " + Quoted(settings.caFile) +
                  " cannot be used: " + ReasonOr("no certificate found"));
  }
  // A server names the authorities it trusts when it asks for a client certificate, so that a
  // client holding several can pick one.
  if (role == TlsRole::kServer && !folder) {
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(settings.caFile.c_str())) {
      SSL_CTX_set_client_CA_list(ctx, names);
    }
    ERR_clear_error();
  }
}

// ---- The socket under a session ----

/// What a session's BIO reads and writes: the connection's socket, the last failure the
/// system reported on it (for a session that failed for the socket's sake), and whether the
/// last receive found the system empty (it gave less than asked, or nothing).
struct SocketLink {
  tcp::socket* socket = nullptr;
  asio::error_code error;
  bool drained = false;
  /// While a Send encrypts: where its records gather, to be handed over together.
  std::string* gathering = nullptr;
  /// Records the system did not take when they were handed over (it was full); they go first.
  std::string unsent;
};

/// Hands `records` to the system from `offset` on: 0 when all are taken, wsa::kWouldBlock when
/// the system is full (the rest is kept in link.unsent), or the failure's number.
int32_t HandOver(SocketLink& link, const std::string& records, std::size_t offset) {
  while (offset < records.size()) {
    asio::error_code ec;
    const std::size_t n =
        link.socket->write_some(asio::buffer(records.data() + offset, records.size() - offset), ec);
    if (ec == asio::error::interrupted) continue;
    if (WouldBlock(ec)) {
      if (&records == &link.unsent) {
        link.unsent.erase(0, offset);
      } else {
        link.unsent.assign(records, offset, std::string::npos);
      }
      return wsa::kWouldBlock;
    }
    if (ec) {
      link.error = ec;
      return CodeOf(ec);
    }
    offset += n;
  }
  if (!link.unsent.empty()) std::string().swap(link.unsent);  // an idle link holds no memory
  return 0;
}

int LinkWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* link = static_cast<SocketLink*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (link->gathering) {
    link->gathering->append(data, size);
    *written = size;
    return 1;
  }
  if (!link->unsent.empty()) {  // what was handed over before goes first
    const int32_t result = HandOver(*link, link->unsent, 0);
    if (result == wsa::kWouldBlock) BIO_set_retry_write(bio);
    if (result != 0) return 0;
  }
  for (;;) {
    asio::error_code ec;
    const std::size_t n = link->socket->write_some(asio::buffer(data, size), ec);
    if (!ec) {
      *written = n;
      return 1;
    }
    if (ec == asio::error::interrupted) continue;
    if (WouldBlock(ec)) {
      BIO_set_retry_write(bio);
    } else {
      link->error = ec;
    }
    return 0;
  }
}

int LinkRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  auto* link = static_cast<SocketLink*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    asio::error_code ec;
    const std::size_t n = link->socket->read_some(asio::buffer(data, size), ec);
    if (!ec) {
      *read = n;
      link->drained = n < size;
      return 1;
    }
    if (ec == asio::error::interrupted) continue;
    link->drained = true;
    if (WouldBlock(ec)) {
      BIO_set_retry_read(bio);
    } else if (ec != asio::error::eof) {
      link->error = ec;
    }
    return 0;  // the end of the stream, or a failure: OpenSSL sees no more data
  }
}

long LinkControl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;  // writes are never held back
}

int LinkCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* LinkMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tolvern socket");
    if (m) {
      BIO_meth_set_write_ex(m, LinkWrite);
      BIO_meth_set_read_ex(m, LinkRead);
      BIO_meth_set_ctrl(m, LinkControl);
      BIO_meth_set_create(m, LinkCreate);
    }
    return m;
  }();
  return method;
}

/// The text of an ASN.1 string as UTF-8 ("" when it cannot be read).
std::string Utf8(const ASN1_STRING* text) {
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, text);
  if (length < 0) return {};
  std::string result(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return result;
}

PeerIdentity IdentityOf(X509* certificate) {
  PeerIdentity identity;
  const X509_NAME* subject = X509_get_subject_name(certificate);
  const int index = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (index >= 0) {
    identity.commonName = Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  }
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) identity.dnsNames.push_back(Utf8(name->d.dNSName));
    if (name->type == GEN_URI) identity.uris.push_back(Utf8(name->d.uniformResourceIdentifier));
  }
  GENERAL_NAMES_free(names);
  ERR_clear_error();
  return identity;
}

class OpenSslSession final : public TlsSession {
 public:
  OpenSslSession(const OpenSslContext& context, tcp::socket& socket) {
    link_.socket = &socket;
    ssl_ = SSL_new(context.Native());
    BIO* bio = ssl_ ? BIO_new(LinkMethod()) : nullptr;
    if (!bio) {
      SSL_free(ssl_);
      ERR_clear_error();
      throw std::bad_alloc();
    }
    BIO_set_data(bio, &link_);
    SSL_set_bio(ssl_, bio, bio);  // the session owns the BIO through ssl_
    if (context.Role() == TlsRole::kServer) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
    }
  }
  ~OpenSslSession() override { SSL_free(ssl_); }
  OpenSslSession(const OpenSslSession&) = delete;
  OpenSslSession& operator=(const OpenSslSession&) = delete;

  /// The server's name: checked against its certificate when the context verifies, and sent
  /// (a DNS name only) as the server name indication.
  void ServerName(const std::string& name) {
    if (name.empty()) return;
    asio::error_code ec;
    (void)asio::ip::make_address(name, ec);
    const bool address = !ec;
    const bool verify = (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) != 0;
    int ok = 1;
    if (address) {
      if (verify) ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
    } else {
      ok = SSL_set_tlsext_host_name(ssl_, name.c_str());
      if (ok == 1 && verify) {
        SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        ok = SSL_set1_host(ssl_, name.c_str());
      }
    }
    if (ok != 1) {
      ERR_clear_error();
      throw Error(errc::kInvalidCall, "Tolvern",
                  "TLS: " + Quoted(name) + " cannot be the server's name");
    }
  }

  void Rebind(tcp::socket& socket) noexcept override { link_.socket = &socket; }

  TlsStep Handshake() override {
    const int result = Call([&] { return SSL_do_handshake(ssl_); });
    if (result == 1) {
      filled_ = true;  // records that followed the handshake may have been read with it
      return TlsStep::kDone;
    }
    switch (SSL_get_error(ssl_, result)) {
      case SSL_ERROR_WANT_READ:
        return TlsStep::kWantRead;
      case SSL_ERROR_WANT_WRITE:
        return TlsStep::kWantWrite;
      case SSL_ERROR_ZERO_RETURN:
        Fail("TLS handshake failed: the peer closed the connection");
        break;
      case SSL_ERROR_SYSCALL:
        Fail(link_.error ? "TLS handshake failed: " + WsaDescription(CodeOf(link_.error))
                         : std::string("TLS handshake failed: the peer closed the connection"));
        ERR_clear_error();
        break;
      default:
        Fail("TLS handshake failed: " + WithVerifyResult(ReasonOr("protocol error")));
        break;
    }
    return TlsStep::kFailed;
  }

  std::size_t Read(char* data, std::size_t size, asio::error_code& ec) override {
    ec.clear();
    std::size_t total = 0;
    filled_ = false;
    while (total < size) {
      std::size_t n = 0;
      const int result = Call([&] { return SSL_read_ex(ssl_, data + total, size - total, &n); });
      if (result == 1) {
        total += n;
        filled_ = total == size;
        // Nothing decrypted is left and the system had no more: another read would only find
        // that out again.
        if (link_.drained && SSL_has_pending(ssl_) == 0) break;
        continue;
      }
      const asio::error_code why = ReadFailure(SSL_get_error(ssl_, result));
      // What was decrypted goes first; the end of the stream or a failure shows on the next
      // read, which finds it again (OpenSSL keeps it).
      if (total == 0) ec = why;
      break;
    }
    return total;
  }

  bool HasPending() const noexcept override { return filled_ && SSL_has_pending(ssl_) == 1; }

  int32_t Send(SendQueue& queue, int64_t& sent) override {
    if (!link_.unsent.empty()) {
      if (const int32_t result = HandOver(link_, link_.unsent, 0)) return result;
    }
    thread_local std::string records;
    records.clear();
    link_.gathering = &records;
    int32_t result = Encrypt(queue, sent, records);
    link_.gathering = nullptr;
    if (result == 0) result = HandOver(link_, records, 0);
    if (records.capacity() > 2 * kHandOverBytes) std::string().swap(records);
    return result;
  }

  TlsStep Shutdown() override {
    const int result = Call([&] { return SSL_shutdown(ssl_); });
    if (result >= 0) return TlsStep::kDone;  // sent; the peer's own notification is not awaited
    switch (SSL_get_error(ssl_, result)) {
      case SSL_ERROR_WANT_WRITE:
        return TlsStep::kWantWrite;
      case SSL_ERROR_WANT_READ:
        return TlsStep::kWantRead;
      default:
        ERR_clear_error();
        return TlsStep::kFailed;
    }
  }

  void Fail(std::string reason) override { failure_ = std::move(reason); }
  const std::string& FailureReason() const noexcept override { return failure_; }

  PeerIdentity Identity() const override {
    if ((SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER) == 0) return {};
    X509* certificate = SSL_get0_peer_certificate(ssl_);
    if (!certificate || SSL_get_verify_result(ssl_) != X509_V_OK) return {};
    return IdentityOf(certificate);
  }

 private:
  /// Encrypts from the queue's front into `records` (the link gathers them), handing them over
  /// each time they reach kHandOverBytes: 0 when the queue is empty and what is left in
  /// `records` is still to be handed over, otherwise as Send.
  int32_t Encrypt(SendQueue& queue, int64_t& sent, std::string& records) {
    while (!queue.Empty()) {
      // The bytes at the front, gathered into one record's worth when they lie in short pieces.
      // A write retried after the system was full offers the same bytes again (perhaps more of
      // them), as OpenSSL requires; they may lie elsewhere (SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER).
      std::array<std::pair<const char*, std::size_t>, 16> pieces{};
      const int count = queue.Gather(static_cast<int>(pieces.size()),
                                     [&, i = std::size_t{0}](const char* p, std::size_t n) mutable {
                                       pieces[i++] = {p, n};
                                     });
      const char* data = pieces[0].first;
      std::size_t size = pieces[0].second;
      if (count > 1 && size < kRecordBytes) {
        thread_local std::string joined;
        joined.clear();
        for (int i = 0; i < count && joined.size() < kRecordBytes; ++i) {
          joined.append(pieces[i].first, std::min(pieces[i].second, kRecordBytes - joined.size()));
        }
        data = joined.data();
        size = joined.size();
      }
      std::size_t written = 0;
      const int result = Call([&] { return SSL_write_ex(ssl_, data, size, &written); });
      if (result == 1) {
        queue.Consume(written);
        sent += static_cast<int64_t>(written);
        if (records.size() >= kHandOverBytes) {
          const int32_t handed = HandOver(link_, records, 0);
          records.clear();
          if (handed != 0) return handed;
        }
        continue;
      }
      switch (SSL_get_error(ssl_, result)) {
        case SSL_ERROR_WANT_WRITE:
        case SSL_ERROR_WANT_READ:
          return wsa::kWouldBlock;
        case SSL_ERROR_SYSCALL:
          if (link_.error) return CodeOf(link_.error);
          [[fallthrough]];
        default:
          Fail("TLS failed: " + ReasonOr("the connection cannot be written"));
          return errc::kTlsFailed;
      }
    }
    return 0;
  }

  /// Runs one OpenSSL call on a clean error queue, noting the socket's failure afresh.
  template <class Fn>
  int Call(Fn&& fn) {
    ERR_clear_error();
    link_.error.clear();
    return fn();
  }

  asio::error_code ReadFailure(int error) {
    switch (error) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:  // a reply OpenSSL owes the peer waits for the socket
        return asio::error::would_block;
      case SSL_ERROR_ZERO_RETURN:
        return asio::error::eof;
      case SSL_ERROR_SYSCALL:
        ERR_clear_error();
        return link_.error ? link_.error : asio::error::eof;
      default:
        Fail("TLS failed: " + ReasonOr("a record could not be read"));
        return TlsError();
    }
  }

  /// `reason` with the certificate check's own when that failed ("certificate has expired").
  std::string WithVerifyResult(std::string reason) const {
    const long result = SSL_get_verify_result(ssl_);
    if (result != X509_V_OK) {
      reason.append(" (").append(X509_verify_cert_error_string(result)).append(")");
    }
    return reason;
  }

  SocketLink link_;
  SSL* ssl_ = nullptr;
  std::string failure_;
  // The last Read stopped with its buffer full, not for want of data (or the handshake, which
  // may have read records behind its own, has just ended).
  bool filled_ = false;
};

}  // namespace

std::shared_ptr<const TlsContext> MakeTlsContext(const TlsSettings& settings, TlsRole role) {
  if (!settings.enabled) return nullptr;
  const bool server = role == TlsRole::kServer;
  if (settings.certificateFile.empty() != settings.privateKeyFile.empty()) {
    SettingsError("a certificate file needs its private key file, and a key its certificate");
  }
  if (server && settings.certificateFile.empty()) {
    SettingsError("a TLS server needs a certificate file and its private key file");
  }
  if (server && settings.requireClientCertificate && settings.caFile.empty()) {
    SettingsError("requiring a client certificate needs a CA file to verify it with");
  }
  int minimum = 0;
  switch (settings.minimumVersion) {
    case TlsVersion::kTls12:
      minimum = TLS1_2_VERSION;
      break;
    case TlsVersion::kTls13:
      minimum = TLS1_3_VERSION;
      break;
    default:
      SettingsError("the lowest version must be TLS 1.2 or TLS 1.3");
  }

  ERR_clear_error();
  CtxHolder holder;
  holder.ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!holder.ctx) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
  SSL_CTX* const ctx = holder.ctx;
  SSL_CTX_set_min_proto_version(ctx, minimum);
  // Never a prompt on the terminal for an encrypted key: the passphrase comes from the settings.
  SSL_CTX_set_default_passwd_cb(ctx, Passphrase);
  // A peer that closes without the TLS close notification ends the stream as an orderly close
  // would: the frames carry their own ends, so a cut-off frame is dropped as over plain TCP.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Writes report each record handed over (the send queue consumes what left), may be retried
  // from where the queue's bytes lie now, and idle connections hold no record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadAheadBytes);
  // Every connection makes a full handshake: no sessions are kept for resumption.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);

  if (!settings.certificateFile.empty()) LoadCertificateAndKey(ctx, settings);
  if (!settings.caFile.empty()) LoadAuthorities(ctx, settings, role);
  int verify = SSL_VERIFY_NONE;
  if (server) {
    if (!settings.caFile.empty() && (settings.verifyPeer || settings.requireClientCertificate)) {
      verify = SSL_VERIFY_PEER;
      if (settings.requireClientCertificate) verify |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
  } else if (settings.verifyPeer) {
    verify = SSL_VERIFY_PEER;
    if (settings.caFile.empty() && SSL_CTX_set_default_verify_paths(ctx) != 1) {
      SettingsError("the system's trusted authorities cannot be read: " + ReasonOr("unknown"));
    }
  }
  SSL_CTX_set_verify(ctx, verify, nullptr);
  ERR_clear_error();
  auto context = std::make_shared<OpenSslContext>(role, ctx);
  holder.ctx = nullptr;
  return context;
}

std::unique_ptr<TlsSession> NewTlsSession(const TlsContext& context, tcp::socket& socket,
                                          const std::string& serverName) {
  const auto& own = static_cast<const OpenSslContext&>(context);
  auto session = std::make_unique<OpenSslSession>(own, socket);
  if (own.Role() == TlsRole::kClient) session->ServerName(serverName);
  return session;
}

}  // namespace tolvern::transport
