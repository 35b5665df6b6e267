/*
 * Builds a folder of test certificates by running the openssl command step by step, then fills TLS
 * settings with paths into it. The first call of TestCertificates() does all the work: each CA
 * comes before the certificates it signs, and the server key before its encrypted copy. The result
 * lives in a static whose destructor deletes the folder, so the returned paths hold until the
 * process ends.
 */
#include "support/tls_certs.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "support/process.h"

namespace tolvern::test {
namespace {

/// The folder and its files, removed when the process ends.
struct MadeFiles {
  TlsFiles files;
  // Also runs when Make() throws half-way, so a failed run leaves no folder behind. An empty dir
  // means none was created, and the error_code overload keeps a failed removal from throwing out
  // of the destructor.
  ~MadeFiles() {
    std::error_code ignored;
    if (!files.dir.empty()) std::filesystem::remove_all(files.dir, ignored);
  }
};

// Waits up to 30 seconds for the command. Any exit code but 0 becomes an exception with the full
// command line and its error output, so the steps in Make() need no checks of their own.
void Openssl(const std::string& program, const std::vector<std::string>& args) {
  const Outcome outcome = Run(program, args, std::chrono::seconds(30));
  if (outcome.code != 0) {
    std::string command = "openssl";
    for (const std::string& arg : args) command += " " + arg;
    throw std::runtime_error(command + " failed (" + std::to_string(outcome.code) +
                             "): " + outcome.err);
  }
}

void WriteFile(const std::string& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the text is on disk before openssl
  // is started to read it.
  std::ofstream(path) << text;
}

/// A new P-256 key at `key`.
void NewKey(const std::string& program, const std::string& key) {
  Openssl(program,
          {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key});
}

/// A self-signed CA certificate at `cert` for a new key at `key`.
void NewCa(const std::string& program, const std::string& name, const std::string& cert,
           const std::string& key) {
  NewKey(program, key);
  Openssl(program, {"req", "-x509", "-new", "-key", key, "-sha256", "-days", "3650", "-subj",
                    "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign,cRLSign", "-out", cert});
}

/// A certificate at `cert` for `key` (made when missing) with subject CN `name`, the extensions
/// `extensions`, issued by the CA `caCert`/`caKey` for `days` (negative: expired already).
void Issue(const std::string& program, const std::string& name, const std::string& extensions,
           int days, const std::string& caCert, const std::string& caKey, const std::string& key,
           const std::string& cert) {
  // Keeping an existing key lets two certificates share one: Alice's expired certificate is issued
  // for the key her valid one already uses.
  if (!std::filesystem::exists(key)) NewKey(program, key);
  // Serial numbers must differ within a CA. The counter is raised before use and runs across both
  // CAs: 101 for the server, 102 and 103 for Alice, 104 for the other CA's client.
  static int serial = 100;
  const std::string csr = cert + ".csr";
  const std::string ext = cert + ".ext";
  // Extensions go in through a file at signing time, because openssl x509 does not by default copy
  // them from the request.
  WriteFile(ext, extensions);
  Openssl(program, {"req", "-new", "-key", key, "-subj", "/CN=" + name, "-out", csr});
  Openssl(program, {"x509", "-req", "-in", csr, "-CA", caCert, "-CAkey", caKey, "-set_serial",
                    std::to_string(++serial), "-days", std::to_string(days), "-sha256", "-extfile",
                    ext, "-out", cert});
}

std::unique_ptr<MadeFiles> Make() {
  const std::string program = FindProgram("openssl");
  if (program.empty()) throw std::runtime_error("the openssl command is not installed");
  auto made = std::make_unique<MadeFiles>();
  std::string pattern = (std::filesystem::temp_directory_path() / "tolvern-tls-XXXXXX").string();
  // mkdtemp creates the folder and writes its unique name over the X characters in place, so
  // pattern holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  TlsFiles& f = made->files;
  // Set before any openssl step, so that the destructor of made finds the folder if one of them
  // throws.
  f.dir = pattern;
  const std::string& d = f.dir;
  f.caCert = d + "/ca.pem";
  const std::string caKey = d + "/ca.key";
  NewCa(program, "Tolvern Test CA", f.caCert, caKey);
  f.serverCert = d + "/server.pem";
  f.serverKey = d + "/server.key";
  Issue(program, "tolvern-test-server",
        "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
        "subjectAltName=DNS:localhost,IP:127.0.0.1\n",
        365, f.caCert, caKey, f.serverKey, f.serverCert);
  f.serverKeyEncrypted = d + "/server-encrypted.key";
  Openssl(program, {"pkey", "-in", f.serverKey, "-aes-256-cbc", "-passout",
                    std::string("pass:") + kKeyPassphrase, "-out", f.serverKeyEncrypted});
  const std::string clientExtensions =
      "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n"
      "subjectAltName=DNS:alice.example,URI:spiffe://tolvern.test/alice\n";
  f.clientCert = d + "/alice.pem";
  f.clientKey = d + "/alice.key";
  Issue(program, "alice", clientExtensions, 365, f.caCert, caKey, f.clientKey, f.clientCert);
  f.expiredClientCert = d + "/alice-expired.pem";
  // With -1 days the end of validity lies one day in the past, so the certificate is expired from
  // the start although its CA and key are the same as the valid one's.
  Issue(program, "alice", clientExtensions, -1, f.caCert, caKey, f.clientKey, f.expiredClientCert);
  f.otherCaCert = d + "/other-ca.pem";
  const std::string otherCaKey = d + "/other-ca.key";
  NewCa(program, "Someone Else's CA", f.otherCaCert, otherCaKey);
  f.otherClientCert = d + "/mallory.pem";
  f.otherClientKey = d + "/mallory.key";
  Issue(program, "mallory", "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n", 365,
        f.otherCaCert, otherCaKey, f.otherClientKey, f.otherClientCert);
  return made;
}

}  // namespace

const TlsFiles& TestCertificates() {
  // Threads arriving during the first call wait for it. If Make() throws, the static stays unset
  // and the next call tries again.
  static const std::unique_ptr<MadeFiles> made = Make();
  return made->files;
}

TlsSettings ServerTls(const TlsFiles& files, bool verifyClients, bool require) {
  TlsSettings settings;
  settings.certificateFile = files.serverCert;
  settings.privateKeyFile = files.serverKey;
  // Requiring a certificate implies checking it, so the CA is set for require alone as well.
  if (verifyClients || require) settings.caFile = files.caCert;
  settings.requireClientCertificate = require;
  return settings;
}

TlsSettings ClientTls(const TlsFiles& files, bool certificate) {
  TlsSettings settings;
  settings.caFile = files.caCert;
  if (certificate) {
    settings.certificateFile = files.clientCert;
    settings.privateKeyFile = files.clientKey;
  }
  return settings;
}

}  // namespace tolvern::test
