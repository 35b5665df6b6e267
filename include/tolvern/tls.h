/// @file
/// TLS on the endpoints' connections: the settings a host gives SetTls, and the identity a
/// verified peer's certificate names. The frames travel inside TLS exactly as they do over plain
/// TCP; an endpoint without SetTls speaks plain TCP. Plain values: any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvern {

/// The lowest protocol version an endpoint accepts.
enum class TlsVersion : int32_t {
  kTls12 = 0x0303,  ///< TLS 1.2 and 1.3 (the default)
  kTls13 = 0x0304,  ///< TLS 1.3 only
};

/// What CServerSocket::SetTls and CClientSocket::SetTls take. Files are PEM. The files are read
/// when SetTls is called: a file that is missing or unreadable, a key that does not match its
/// certificate or whose passphrase is wrong raises a tolvern::Error naming the file, before any
/// socket opens. The private key and its passphrase are never logged, shown or kept in an error
/// text; the endpoint keeps neither the passphrase nor a copy of these settings.
struct TlsSettings {
  /// false: plain TCP again (the other fields are ignored).
  bool enabled = true;
  /// The endpoint's certificate, followed by any intermediate certificates. Required on a
  /// server; on a client it is the certificate presented to a server that asks for one (mutual
  /// TLS), with privateKeyFile.
  std::string certificateFile;
  /// The private key of certificateFile.
  std::string privateKeyFile;
  /// The passphrase of an encrypted privateKeyFile ("" for a key that has none).
  std::string privateKeyPassword;
  /// The certificates of the authorities trusted to vouch for the peer: a PEM file, or a folder
  /// of certificates named by their subject hash (as `openssl rehash` makes). "" on a client:
  /// the system's trusted authorities. On a server a client certificate is asked for only when
  /// this is set.
  std::string caFile;
  /// Client: verify the server's certificate chain and its name (default; false connects to any
  /// server at all, which protects against eavesdropping only, not against an impostor).
  /// Server: verify a client certificate that a client presents (with caFile).
  bool verifyPeer = true;
  /// Server: refuse a client that presents no certificate that verifies (needs caFile). Such a
  /// client never reaches SocketAccept.
  bool requireClientCertificate = false;
  /// Client: the name the server's certificate must carry, also sent as the server name
  /// indication ("" : the address given to Connect; an IPv4 address is matched against the
  /// certificate's IP addresses and not sent).
  std::string serverName;
  /// The lowest version accepted; the highest OpenSSL offers is always allowed. Cipher suites
  /// are OpenSSL's defaults.
  TlsVersion minimumVersion = TlsVersion::kTls12;
};

/// What a peer's verified certificate says it is: CClient::GetPeerIdentity() at the server,
/// CClientSocket::GetServerIdentity() at a client. Empty without TLS, without a certificate
/// from the peer, or when the peer was not verified.
struct PeerIdentity {
  std::string commonName;             ///< the subject's common name (CN), "" when it has none
  std::vector<std::string> dnsNames;  ///< the subject alternative names of type DNS
  std::vector<std::string> uris;      ///< the subject alternative names of type URI

  /// Whether it names nothing (no TLS, no certificate, or a peer not verified).
  bool Empty() const noexcept { return commonName.empty() && dnsNames.empty() && uris.empty(); }
};

}  // namespace tolvern
