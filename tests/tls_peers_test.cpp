// TLS against peers nobody here wrote: the library's client talks to `openssl s_server` (TLS 1.3
// and 1.2, with and without a client certificate), and `openssl s_client` sends a call frame to
// a TLS server endpoint and reads the reply. Each openssl process is killed at the end of its
// test, and every wait for it has a deadline.
#include "support/tls_peers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ports.h"
#include "support/process.h"
#include "support/pump.h"
#include "support/server_peers.h"
#include "support/tls_certs.h"
#include "tolvern/tolvern.h"

using namespace tolvern;
using namespace tolvern::test;
using namespace std::chrono_literals;

namespace {

std::string Openssl() {
  const std::string program = FindProgram("openssl");
  if (program.empty()) throw std::runtime_error("the openssl command is not installed");
  return program;
}

/// `openssl s_server` on 127.0.0.1 at a free port, with `extra` arguments ("{ca}": the test
/// CA's file); sets `port`.
std::unique_ptr<Process> StartServer(const std::vector<std::string>& extra, int& port) {
  const TlsFiles& files = TestCertificates();
  for (int attempt = 0; attempt < 20; ++attempt) {
    port = PickFreePort();
    std::vector<std::string> args{
        "s_server",      "-accept",        "127.0.0.1:" + std::to_string(port),
        "-cert",         files.serverCert, "-key",
        files.serverKey, "-naccept",       "1"};
    for (const std::string& arg : extra) args.push_back(arg == "{ca}" ? files.caCert : arg);
    auto child = std::make_unique<Process>(Openssl(), args);
    if (child->WaitForLine("ACCEPT")) return child;
    child->Wait(5s);  // it ended: most likely the port was taken meanwhile
  }
  throw std::runtime_error("openssl s_server did not start");
}

struct ServerCase {
  const char* name;
  std::vector<std::string> options;  // of s_server
  bool certificate;                  // the client presents Alice's
  const char* serverPrints;          // in s_server's output once the client is verified
};

std::ostream& operator<<(std::ostream& out, const ServerCase& c) {
  return out << c.name;
}

class OpensslServer : public ::testing::TestWithParam<ServerCase> {};

TEST_P(OpensslServer, TheLibrarysClientTradesFramesWithIt) {
  const ServerCase& c = GetParam();
  int port = 0;
  const std::unique_ptr<Process> server = StartServer(c.options, port);
  TlsClient client(ClientTls(TestCertificates(), c.certificate));
  ASSERT_TRUE(client.ConnectTo(port)) << client.connectText << "\n" << server->Err();
  EXPECT_EQ(client.socket->GetServerIdentity().commonName, "tolvern-test-server");

  client.socket->SendMessage(1001, "hello from tolvern");
  EXPECT_TRUE(server->WaitForOutput("<!010010hello from tolvern!>")) << server->Out();
  if (*c.serverPrints) {
    EXPECT_TRUE(server->WaitForOutput(c.serverPrints)) << server->Out();
  }
  server->Write("<!010020hi from s_server!>\n");
  ASSERT_TRUE(PumpUntil([&] { return !client.received.empty(); }));
  EXPECT_EQ(client.received[0]->MessageID(), 1002);
  EXPECT_EQ(client.received[0]->Message(), "hi from s_server");
}

INSTANTIATE_TEST_SUITE_P(
    Versions, OpensslServer,
    ::testing::Values(ServerCase{"Tls13", {}, false, ""},
                      ServerCase{"Tls12", {"-tls1_2"}, false, ""},
                      ServerCase{"ClientCertificate",
                                 {"-Verify", "1", "-CAfile", "{ca}", "-verify_return_error"},
                                 true,
                                 "subject=CN = alice"}),
    [](const ::testing::TestParamInfo<ServerCase>& info) { return std::string(info.param.name); });

TEST(OpensslPeers, AClientWhoseLowestVersionTheServerDoesNotSpeakIsRefused) {
  int port = 0;
  const std::unique_ptr<Process> server = StartServer({"-tls1_2"}, port);
  TlsSettings settings = ClientTls(TestCertificates());
  settings.minimumVersion = TlsVersion::kTls13;
  TlsClient client(settings);
  EXPECT_FALSE(client.ConnectTo(port));
  EXPECT_EQ(client.connectCode, errc::kTlsFailed);
  EXPECT_NE(client.connectText.find("TLS handshake failed"), std::string::npos)
      << client.connectText;
}

TEST(OpensslPeers, SClientSendsACallFrameToATlsServerAndReadsTheReply) {
  TlsServer site(ServerTls(TestCertificates()));
  Process client(Openssl(),
                 {"s_client", "-connect", "127.0.0.1:" + std::to_string(site.port), "-CAfile",
                  TestCertificates().caCert, "-verify_return_error", "-quiet"});
  client.Write(
      "<!000010"
      "7{\\,\\}12345677{\\,\\}typed\\,\\{\\,\\}{\\,\\}{\\,\\}"
      "!>\n");
  EXPECT_TRUE(client.WaitForOutput("re:typed")) << client.Out() << client.Err();
  EXPECT_EQ(site.calls, 1);
  ASSERT_EQ(site.accepted.size(), 1u);
  EXPECT_TRUE(site.identities[0].Empty());
}

}  // namespace
