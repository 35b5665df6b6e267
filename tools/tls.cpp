// The TLS options of `tolvern`: the settings that serve and the commands that connect hand the
// library, checked before anything listens or connects.
#include <cstdlib>

#include "commands.h"

namespace tolvern::tool {
namespace {

/// An encrypted key's passphrase: from the environment, never from the command line, which
/// shows in the system's process list. It is never printed.
std::string KeyPassphrase() {
  const char* passphrase = std::getenv("TOLVERN_TLS_KEY_PASSWORD");
  return passphrase ? passphrase : "";
}

/// The certificate, its key (both or neither) and the CA of `line`.
TlsSettings Files(const CommandLine& line) {
  if (line.tlsCert.empty() != line.tlsKey.empty())
    throw InputError(line.tlsCert.empty() ? "--tls-key needs --tls-cert, the certificate it is for"
                                          : "--tls-cert needs --tls-key, its private key");
  TlsSettings settings;
  settings.certificateFile = line.tlsCert;
  settings.privateKeyFile = line.tlsKey;
  settings.privateKeyPassword = KeyPassphrase();
  settings.caFile = line.tlsCa;
  return settings;
}

}  // namespace

std::optional<TlsSettings> ServeTls(const CommandLine& line) {
  if (line.tlsCert.empty() && line.tlsKey.empty() && line.tlsCa.empty() && !line.requireClientCert)
    return std::nullopt;
  TlsSettings settings = Files(line);
  if (line.tlsCert.empty())
    throw InputError(
        "serve speaks TLS with --tls-cert and --tls-key (--tls-ca and "
        "--require-client-cert go with them)");
  if (line.requireClientCert && line.tlsCa.empty())
    throw InputError("--require-client-cert needs --tls-ca, the CA that vouches for the clients");
  settings.requireClientCertificate = line.requireClientCert;
  return settings;
}

std::optional<TlsSettings> ConnectTls(const CommandLine& line) {
  if (!line.tls) {
    if (!line.tlsCert.empty() || !line.tlsKey.empty() || !line.tlsCa.empty() ||
        !line.tlsServerName.empty() || line.insecure)
      throw InputError(
          "--tls-cert, --tls-key, --tls-ca, --tls-server-name and --insecure go with "
          "--tls");
    return std::nullopt;
  }
  TlsSettings settings = Files(line);
  if (line.insecure && !line.tlsCa.empty())
    throw InputError("--insecure verifies no server: it does not go with --tls-ca");
  settings.serverName = line.tlsServerName;
  settings.verifyPeer = !line.insecure;
  return settings;
}

}  // namespace tolvern::tool
