// The tool over TLS: `serve --tls-cert --tls-key` answering a call frame typed into `openssl
// s_client`, clients refused or let in by their certificates with each accepted one's
// identity printed, --insecure said on stderr, plain and TLS peers meeting, and the TLS options
// that do not go together. The certificates are the tests' throw-away ones.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/tls_certs.h"
#include "support/tool_runs.h"

using namespace tolvern;
using namespace tolvern::test;
using namespace std::chrono_literals;

namespace {

// Every test here draws its certificate and key paths from this one set, directly or through
// ServeTlsArgs. The set holds a server pair and a client pair that caCert vouches for, and a
// second client pair that it does not.
const TlsFiles& Files() {
  return TestCertificates();
}

Lines ServeTlsArgs(bool requireClients) {
  Lines args{"serve",      "--port",           "{port}",    "--json",
             "--tls-cert", Files().serverCert, "--tls-key", Files().serverKey};
  // The two options are added together because serve refuses --require-client-cert without
  // --tls-ca, as the last test checks. Without them a client that shows no certificate is
  // accepted.
  if (requireClients)
    args.insert(args.end(), {"--tls-ca", Files().caCert, "--require-client-cert"});
  return args;
}

/// `call HOST 7 VALUE --tls --tls-ca CA` and `extra`.
Outcome CallOverTls(const Listening& serve, const std::string& value, const Lines& extra) {
  // The client is always given the CA that vouches for the server, so a refusal by a TLS server
  // comes down to what `extra` holds: a client certificate and its key, or nothing for an
  // anonymous caller.
  Lines args{"call", serve.At(), "7", value, "--tls", "--tls-ca", Files().caCert};
  args.insert(args.end(), extra.begin(), extra.end());
  return test::Run(kTool, args);
}

TEST(ToolTls, ServeAnswersACallFrameTypedIntoOpensslSClient) {
  const std::string openssl = FindProgram("openssl");
  ASSERT_FALSE(openssl.empty()) << "the openssl command is not installed";
  Listening serve(kTool, ServeTlsArgs(false), "\"listening\"");
  // -verify_return_error makes s_client give up when the server's certificate does not verify,
  // where it would otherwise carry on, so a reply also shows that the chain leads to caCert.
  // -quiet keeps session details out of the output and stops s_client from taking typed lines as
  // its own commands.
  Process client(openssl, {"s_client", "-connect", serve.At(), "-CAfile", Files().caCert,
                           "-verify_return_error", "-quiet"});
  client.Write(
      "<!000010"
      "7{\\,\\}12345677{\\,\\}typed\\,\\{\\,\\}{\\,\\}{\\,\\}"
      "!>\n");
  // Only the reply can match: there the text is followed at once by {\,\}, while the request has
  // typed\,\{\,\}, so an echo of the input would not do.
  EXPECT_TRUE(client.WaitForOutput("typed{\\,\\}")) << client.Out() << client.Err();
  const std::optional<Json> accept = WaitForEvent(*serve.process, "accept");
  ASSERT_TRUE(accept) << serve.process->Out();
  EXPECT_TRUE((*accept)["tls"].boolean);
  EXPECT_EQ((*accept)["identity"]["commonName"].text, "");  // s_client showed no certificate
  EXPECT_TRUE(WaitForEvent(*serve.process, "call"));
}

TEST(ToolTls, ServeRequiringCertificatesLetsInOnlyVerifiedClientsAndPrintsWhoTheyAre) {
  Listening serve(kTool, ServeTlsArgs(true), "\"listening\"");
  const std::optional<Json> listening = Json::Parse(serve.process->Lines().front());
  ASSERT_TRUE(listening);
  EXPECT_EQ((*listening)["tls"].text, "tls, client certificates required");

  const Outcome alice =
      CallOverTls(serve, "a", {"--tls-cert", Files().clientCert, "--tls-key", Files().clientKey});
  ASSERT_EQ(alice.code, 0) << alice.err;
  EXPECT_EQ(alice.out, "a\n");
  const std::optional<Json> accept = WaitForEvent(*serve.process, "accept");
  ASSERT_TRUE(accept) << serve.process->Out();
  EXPECT_EQ((*accept)["identity"]["commonName"].text, "alice");
  // The size is asserted before items[0] is read, since an empty list has no first element.
  ASSERT_EQ((*accept)["identity"]["dnsNames"].items.size(), 1u);
  EXPECT_EQ((*accept)["identity"]["dnsNames"].items[0].text, "alice.example");
  ASSERT_EQ((*accept)["identity"]["uris"].items.size(), 1u);
  EXPECT_EQ((*accept)["identity"]["uris"].items[0].text, "spiffe://tolvern.test/alice");

  // Without a certificate, and with one of another CA: refused, and serve's host never hears.
  const Outcome anonymous = CallOverTls(serve, "b", {});
  EXPECT_EQ(anonymous.code, 1);
  // A TLS call to a plain server prints 12175 too (see PlainAndTlsPeersFailFast), so the alert's
  // name is what tells this refusal apart. "certificate required" is an alert that came with TLS
  // 1.3; under an older version the wording would differ.
  EXPECT_TRUE(Contains(anonymous.err, "12175")) << anonymous.err;
  EXPECT_TRUE(Contains(anonymous.err, "certificate required")) << anonymous.err;
  const Outcome mallory = CallOverTls(
      serve, "c", {"--tls-cert", Files().otherClientCert, "--tls-key", Files().otherClientKey});
  EXPECT_EQ(mallory.code, 1);
  EXPECT_TRUE(Contains(mallory.err, "unknown ca")) << mallory.err;

  // A watcher learns who the server is.
  Process watch(kTool, {"watch", serve.At(), "--json", "--tls", "--tls-ca", Files().caCert,
                        "--tls-cert", Files().clientCert, "--tls-key", Files().clientKey});
  const std::optional<Json> connected = WaitForEvent(watch, "connected");
  ASSERT_TRUE(connected) << watch.Err();
  EXPECT_TRUE((*connected)["verified"].boolean);
  EXPECT_EQ((*connected)["serverIdentity"]["commonName"].text, "tolvern-test-server");
  ASSERT_TRUE(WaitForEvent(*serve.process, "accept"));
  const Lines lines = serve.process->Lines();
  for (const std::string& line : lines)
    EXPECT_FALSE(Contains(line, "\"text\":\"b\"") || Contains(line, "\"text\":\"c\"")) << line;
  // Two accepts: alice's call and the watcher, which shows the same certificate. The two refused
  // callers must add none.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return Contains(l, "\"event\":\"accept\""); }),
            2);
}

TEST(ToolTls, InsecureConnectsToAnyServerAndSaysSoOnStderr) {
  Listening serve(kTool, ServeTlsArgs(false), "\"listening\"");
  const Outcome insecure = test::Run(kTool, {"call", serve.At(), "7", "x", "--tls", "--insecure"});
  ASSERT_EQ(insecure.code, 0) << insecure.err;
  // The warning goes to stderr alone, so stdout still holds just the reply.
  EXPECT_EQ(insecure.out, "x\n");
  EXPECT_TRUE(Contains(insecure.err, "--insecure")) << insecure.err;
  EXPECT_TRUE(Contains(insecure.err, "not verified")) << insecure.err;
  // Verified against the system's authorities, which do not know the test CA: refused.
  const Outcome unknown = test::Run(kTool, {"call", serve.At(), "7", "x", "--tls"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_TRUE(Contains(unknown.err, "certificate verify failed")) << unknown.err;
}

TEST(ToolTls, PlainAndTlsPeersFailFast) {
  Listening tlsServe(kTool, ServeTlsArgs(false), "\"listening\"");
  Listening plainServe(kTool, {"serve", "--port", "{port}", "--json"}, "\"listening\"");
  const auto start = std::chrono::steady_clock::now();
  // The limit of 8 s is longer than the 6 s allowed below for both calls together, so a call that
  // sat out its limit would fail the test. Exit code 1 also differs from the 3 that a call left
  // unanswered ends with.
  const Outcome plain = test::Run(kTool, {"call", tlsServe.At(), "7", "x", "-t", "8"});
  EXPECT_EQ(plain.code, 1) << plain.out << plain.err;
  const Outcome secured = CallOverTls(plainServe, "x", {});
  EXPECT_EQ(secured.code, 1);
  EXPECT_TRUE(Contains(secured.err, "12175")) << secured.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);  // neither waits for a time limit
}

TEST(ToolTls, TlsOptionsThatDoNotGoTogetherOrFilesThatCannotBeUsedAreBadInput) {
  // Each case pairs the arguments with a part of the message expected on stderr. The call and
  // watch cases name port 1, where no test starts a server: exit code 2 instead of the 1 of a
  // failed connection shows that the options were refused first. In the mismatch case both files
  // are usable and only the pairing is wrong.
  const std::vector<std::pair<Lines, std::string>> cases = {
      {{"serve", "--tls-cert", Files().serverCert}, "--tls-cert needs --tls-key"},
      {{"serve", "--tls-ca", Files().caCert}, "--tls-cert and --tls-key"},
      {{"serve", "--tls-cert", Files().serverCert, "--tls-key", Files().serverKey,
        "--require-client-cert"},
       "--require-client-cert needs --tls-ca"},
      {{"serve", "--tls-cert", "/nonexistent/server.pem", "--tls-key", Files().serverKey},
       "\"/nonexistent/server.pem\""},
      {{"serve", "--tls-cert", Files().serverCert, "--tls-key", Files().clientKey},
       "does not match the certificate"},
      {{"call", "127.0.0.1:1", "7", "--tls-ca", Files().caCert}, "go with --tls"},
      {{"call", "127.0.0.1:1", "7", "--tls", "--insecure", "--tls-ca", Files().caCert},
       "does not go with --tls-ca"},
      {{"watch", "127.0.0.1:1", "--tls", "--tls-ca", "/nonexistent/ca.pem"},
       "\"/nonexistent/ca.pem\""},
  };
  for (const auto& [args, says] : cases) {
    const Outcome outcome = test::Run(kTool, args);
    EXPECT_EQ(outcome.code, 2) << args[0] << " " << args[1] << ": " << outcome.err;
    EXPECT_TRUE(Contains(outcome.err, says)) << outcome.err;
  }
}

}  // namespace
