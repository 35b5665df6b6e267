// SetTls on both endpoints: settings that cannot work raise 5 naming the file before any socket
// opens, never with the key or its passphrase in the text; an encrypted key with its passphrase
// works; turning TLS off again gives plain TCP. In a build without OpenSSL (the Windows
// cross-build) SetTls says TLS is not available, and plain TCP is untouched.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "support/error_matchers.h"
#include "tolvern/tolvern.h"

#if defined(TOLVERN_TEST_TLS)
#include <fstream>
#include <sstream>

#include "support/ports.h"
#include "support/tls_certs.h"
#include "support/tls_peers.h"
#endif

using namespace tolvern;

namespace {

#if defined(TOLVERN_TEST_TLS)

using namespace tolvern::test;

// Reads the file whole; one that cannot be opened gives an empty text.
std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One way to break settings that work. `change` and `named` are functions, so TestCertificates()
// is called when a test runs and not when the suite is registered.
struct BadSettings {
  const char* name;
  bool server;
  std::function<void(TlsSettings&)> change;
  std::function<std::string()> named;  // the file the error must name ("": none)
  // Several cases share "cannot be used"; the file name then tells them apart.
  const char* says;
};

// GoogleTest prints a case through this, instead of dumping its bytes.
std::ostream& operator<<(std::ostream& out, const BadSettings& b) {
  return out << b.name;
}

class TlsBadSettings : public ::testing::TestWithParam<BadSettings> {};

// Each case breaks the settings in one respect and hands them to SetTls on the endpoint it is for.
// Nothing here listens or connects, so the error can only come from that call, and its text must
// name the method, the reason and, where there is one, the file.
TEST_P(TlsBadSettings, RaiseFiveNamingTheFileAndNeverTheKey) {
  const BadSettings& b = GetParam();
  const TlsFiles& files = TestCertificates();
  // `true` adds the check of clients for a server and a certificate of its own for a client, so
  // the fields a case spoils start out filled.
  TlsSettings settings = b.server ? ServerTls(files, true) : ClientTls(files, true);
  b.change(settings);
  const std::string key = Contents(files.serverKey) + Contents(files.clientKey);
  auto server = CServerSocket::Create();
  auto client = CClientSocket::Create();
  try {
    if (b.server) {
      server->SetTls(settings);
    } else {
      client->SetTls(settings);
    }
    // Reached only when SetTls raised nothing; FAIL records that and leaves the test.
    FAIL() << "expected error 5";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), errc::kInvalidCall);
    const std::string& text = e.Description();
    const std::string file = b.named();
    // Cases where a setting is left out altogether have no file to name.
    if (!file.empty()) {
      // The quotes are part of the search, so a longer path that merely contains this one does not
      // match.
      EXPECT_NE(text.find("\"" + file + "\""), std::string::npos) << text;
    }
    EXPECT_NE(text.find(b.says), std::string::npos) << text;
    EXPECT_NE(text.find(b.server ? "CServerSocket.SetTls()" : "CClientSocket.SetTls()"),
              std::string::npos);
    EXPECT_EQ(text.find(kKeyPassphrase), std::string::npos);
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(key.find(text), std::string::npos);
  }
}

// The cases cover missing files, files of the wrong kind, keys that do not fit or open, and
// required fields left empty. The last argument makes `name` the end of the test's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsBadSettings,
    ::testing::Values(
        BadSettings{"MissingCertificate", true,
                    [](TlsSettings& s) { s.certificateFile = "/nonexistent/server.pem"; },
                    [] { return std::string("/nonexistent/server.pem"); },
                    "No such file or directory"},
        BadSettings{"KeyIsNoCertificate", true,
                    [](TlsSettings& s) { s.certificateFile = TestCertificates().serverKey; },
                    [] { return TestCertificates().serverKey; }, "cannot be used"},
        BadSettings{"MissingKey", false,
                    [](TlsSettings& s) { s.privateKeyFile = "/nonexistent/alice.key"; },
                    [] { return std::string("/nonexistent/alice.key"); }, "cannot be used"},
        BadSettings{"KeyOfAnotherCertificate", true,
                    [](TlsSettings& s) { s.privateKeyFile = TestCertificates().clientKey; },
                    [] { return TestCertificates().clientKey; }, "does not match the certificate"},
        BadSettings{"WrongPassphrase", true,
                    [](TlsSettings& s) {
                      // This key belongs to the server's certificate, so the passphrase alone is
                      // at fault.
                      s.privateKeyFile = TestCertificates().serverKeyEncrypted;
                      s.privateKeyPassword = "wrong horse";
                    },
                    [] { return TestCertificates().serverKeyEncrypted; }, "cannot be used"},
        BadSettings{"EncryptedKeyWithoutPassphrase", false,
                    [](TlsSettings& s) {
                      // The case is a client's, so its certificate is swapped for the server's to
                      // go with the encrypted key; otherwise a mismatch of the two could be what
                      // fails.
                      s.certificateFile = TestCertificates().serverCert;
                      s.privateKeyFile = TestCertificates().serverKeyEncrypted;
                    },
                    [] { return TestCertificates().serverKeyEncrypted; }, "cannot be used"},
        BadSettings{"MissingCa", false, [](TlsSettings& s) { s.caFile = "/nonexistent/ca.pem"; },
                    [] { return std::string("/nonexistent/ca.pem"); }, "cannot be used"},
        BadSettings{"CaFileWithoutCertificates", true,
                    [](TlsSettings& s) { s.caFile = TestCertificates().clientKey; },
                    [] { return TestCertificates().clientKey; }, "cannot be used"},
        BadSettings{"ServerWithoutCertificate", true,
                    [](TlsSettings& s) {
                      // Both go, since a key left without its certificate would be a different
                      // mistake.
                      s.certificateFile.clear();
                      s.privateKeyFile.clear();
                    },
                    [] { return std::string(); }, "needs a certificate file"},
        BadSettings{"CertificateWithoutKey", false,
                    [](TlsSettings& s) { s.privateKeyFile.clear(); }, [] { return std::string(); },
                    "needs its private key file"},
        BadSettings{"RequiredClientCertificateWithoutCa", true,
                    [](TlsSettings& s) {
                      // A required certificate has to be checked against a CA, and here the server
                      // is given none.
                      s.caFile.clear();
                      s.requireClientCertificate = true;
                    },
                    [] { return std::string(); }, "needs a CA file"}),
    [](const ::testing::TestParamInfo<BadSettings>& info) { return std::string(info.param.name); });

// Takes one server and one client through three states: TLS with an encrypted key, the same TLS
// after a refused SetTls, and plain TCP.
TEST(TlsSettings, AFailedSetTlsKeepsTheSettingBeforeAndOffMeansPlainTcp) {
  const TlsFiles& files = TestCertificates();
  TlsSettings encrypted = ServerTls(files);
  encrypted.privateKeyFile = files.serverKeyEncrypted;
  encrypted.privateKeyPassword = kKeyPassphrase;
  TlsServer site(encrypted);  // the key opens with its passphrase
  TlsSettings missing = ServerTls(files);
  missing.caFile = "/nonexistent/ca.pem";
  // Only the CA path is bad, and the raise must leave the earlier settings in force.
  EXPECT_TOLVERN_ERROR(site.server->SetTls(missing), errc::kInvalidCall);

  TlsClient client(ClientTls(files));
  ASSERT_TRUE(client.ConnectTo(site.port)) << client.connectText;
  // A completed handshake with the server's name known shows that the refused settings replaced
  // nothing.
  EXPECT_EQ(client.socket->GetServerIdentity().commonName, "tolvern-test-server");

  // Off again on both ends: plain TCP on the next Listen and Connect.
  TlsSettings off;
  off.enabled = false;
  site.server->SetTls(off);
  // The setting takes effect with this new Listen. The port is picked afresh, so site.port has to
  // follow it for the next ConnectTo.
  site.port = StartOnFreePort([&](int p) { site.server->Listen("127.0.0.1", p); });
  client.socket->SetTls(off);
  ASSERT_TRUE(client.ConnectTo(site.port));
  // Without TLS no certificate is shown, so the identity of the earlier connection must be gone
  // too.
  EXPECT_TRUE(client.socket->GetServerIdentity().Empty());
  std::shared_ptr<CDataSet> returned;
  // The "re:" answer shows a whole call going there and back without TLS.
  EXPECT_EQ(client.socket->RPC(7, 10, returned, "plain"), "re:plain");
}

#else  // a build without OpenSSL

// Both endpoints must refuse enabled settings with the same error and accept disabled ones.
TEST(TlsSettings, SetTlsSaysItIsNotAvailableInThisBuild) {
  TlsSettings settings;
  settings.certificateFile = "server.pem";
  settings.privateKeyFile = "server.key";
  auto server = CServerSocket::Create();
  auto client = CClientSocket::Create();
  // Wrapping the two calls as functions lets one loop check both endpoints.
  for (const std::function<void()>& set : std::initializer_list<std::function<void()> >{
           [&] { server->SetTls(settings); }, [&] { client->SetTls(settings); }}) {
    try {
      set();
      // Unlike FAIL, this does not leave the test, so the client is still checked when the server
      // raised nothing.
      ADD_FAILURE() << "expected error 5";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), errc::kInvalidCall);
      EXPECT_NE(e.Description().find("not available in this build"), std::string::npos)
          << e.Description();
    }
  }
  // Off is plain TCP, as without SetTls.
  settings.enabled = false;
  // The file names are still filled in, yet with `enabled` false neither call may raise: an Error
  // here is not caught and fails the test.
  server->SetTls(settings);
  client->SetTls(settings);
  EXPECT_TRUE(client->GetServerIdentity().Empty());
}

#endif

}  // namespace
