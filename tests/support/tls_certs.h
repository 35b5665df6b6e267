// Throw-away certificates for the TLS tests and benchmarks, made with the `openssl` command in a
// temporary folder the first time they are asked for, and removed as the process ends: a test
// CA with a server certificate (localhost, 127.0.0.1) and client certificates, one from another
// CA and one that has expired. EC P-256 keys throughout, so they are made in a blink.
//
//   const TlsFiles& files = TestCertificates();
//   server->SetTls(ServerTls(files));
//   client->SetTls(ClientTls(files));          // verifies the server against the test CA
#pragma once

#include <string>

#include "tolvern/tls.h"

namespace tolvern::test {

struct TlsFiles {
  std::string dir;
  std::string caCert;      ///< the test CA
  std::string serverCert;  ///< CN tolvern-test-server, DNS localhost, IP 127.0.0.1
  std::string serverKey;
  std::string serverKeyEncrypted;  ///< serverKey under kKeyPassphrase
  std::string clientCert;          ///< CN alice, DNS alice.example, URI spiffe://tolvern.test/alice
  std::string clientKey;
  std::string otherCaCert;      ///< a CA the tests trust nowhere
  std::string otherClientCert;  ///< CN mallory, issued by the other CA
  std::string otherClientKey;
  std::string expiredClientCert;  ///< CN alice, issued by the test CA, no longer valid (clientKey)
};

inline constexpr const char* kKeyPassphrase = "correct horse";

/// The certificates, made on first use; throws std::runtime_error when `openssl` is missing or
/// fails (its output in the text).
const TlsFiles& TestCertificates();

/// A server's settings: the test server certificate; with `verifyClients`, client certificates
/// are verified against the test CA, and with `require`, one is required.
TlsSettings ServerTls(const TlsFiles& files, bool verifyClients = false, bool require = false);
/// A client's settings: the server verified against the test CA; with `certificate`, Alice's
/// certificate presented.
TlsSettings ClientTls(const TlsFiles& files, bool certificate = false);

}  // namespace tolvern::test
