// TLS on both endpoints over loopback, with certificates the openssl command made for the run:
// the traffic and what each side learns of the other, the refusals (no certificate, another
// CA's, an expired one, a server of another name, a server nobody vouches for), plain and TLS
// peers meeting, handshakes that never finish, a thousand connections, bytes cut to one byte
// inside TLS records, large frames, closing with bytes queued, and a record that was tampered
// with.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/process_stats.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/recutting_proxy.h"
#include "support/server_peers.h"
#include "support/tls_certs.h"
#include "support/tls_peers.h"
#include "tolvern/tolvern.h"

using namespace tolvern;
using namespace tolvern::test;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kId = 1001;

const TlsFiles& Files() {
  return TestCertificates();
}

/// A text of `size` bytes that holds no frame end.
std::string Payload(std::size_t size, uint32_t seed) {
  // A fixed seed gives the same text on each run, and letters a to z alone can never form the "!>"
  // that ends a frame.
  std::mt19937 random(seed);
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>('a' + random() % 26);
  return text;
}

// Returns the reply, which TlsServer makes from "re:" and `value`. The server lives on this same
// thread, so RPC has to keep the loop turning while it waits.
std::string Call(TlsClient& client, const std::string& value) {
  std::shared_ptr<CDataSet> returned;
  return client.socket->RPC(7, 10, returned, value);
}

// One server with two clients, one with a certificate and one without, checks in turn the
// identities, a call, a broadcast relayed to the other client, a message to one client, and the
// byte counts.
TEST(Tls, MutualTlsCarriesCallsMessagesAndBroadcastsAndEachSideKnowsTheOther) {
  TlsServer site(ServerTls(Files(), /*verifyClients=*/true));
  TlsClient alice(ClientTls(Files(), /*certificate=*/true));
  TlsClient anonymous(ClientTls(Files()));  // verified clients are asked, not required
  ASSERT_TRUE(alice.ConnectTo(site.port)) << alice.connectText;
  ASSERT_TRUE(anonymous.ConnectTo(site.port, "localhost")) << anonymous.connectText;
  // A client can be connected before the server has raised SocketAccept for it, so the server's
  // side is waited for separately.
  ASSERT_TRUE(PumpUntil([&] { return site.accepted.size() == 2; }));

  // Alice connected first, so index 0 is hers and index 1 is the anonymous client's.
  EXPECT_EQ(site.accepted[0], alice.socket->GetClientID());
  EXPECT_EQ(site.identities[0].commonName, "alice");
  EXPECT_EQ(site.identities[0].dnsNames, std::vector<std::string>{"alice.example"});
  EXPECT_EQ(site.identities[0].uris, std::vector<std::string>{"spiffe://tolvern.test/alice"});
  EXPECT_TRUE(site.identities[1].Empty());
  for (TlsClient* c : {&alice, &anonymous}) {
    const PeerIdentity server = c->socket->GetServerIdentity();
    EXPECT_EQ(server.commonName, "tolvern-test-server");
    EXPECT_EQ(server.dnsNames, std::vector<std::string>{"localhost"});
  }

  EXPECT_EQ(Call(alice, "x"), "re:x");
  const std::string text = Payload(3000, 1);
  alice.socket->SendMessage(kId, text, /*bBroadcast=*/true);
  site.server->SendMessage(kId + 1, "to alice", alice.socket->GetClientID());
  // Alice is to hold one message, the one addressed to her: her own broadcast does not come back
  // to her.
  ASSERT_TRUE(PumpUntil([&] {
    return site.messages.size() == 1 && anonymous.received.size() == 1 &&
           alice.received.size() == 1;
  }));
  EXPECT_EQ(site.messages[0]->Message(), text);
  EXPECT_EQ(anonymous.received[0]->Message(), text);  // relayed inside TLS
  EXPECT_EQ(alice.received[0]->Message(), "to alice");

  // Statistics count what the frames hold, as over plain TCP.
  const Statistics stats = site.server->GetStatistics();
  EXPECT_EQ(stats.tlsFailures, 0);
  ASSERT_EQ(stats.connections.size(), 2u);
  EXPECT_EQ(stats.connections[0].bytesIn,
            static_cast<int64_t>(alice.socket->GetStatistics().bytesOut));
}

// ---- Refusals --------------------------------------------------------------------------------

struct Refusal {
  // One handshake that must fail, with the words each side has to report. The side that finds the
  // fault gives the reason in detail; the other knows it only from the alert it is sent.
  const char* name;
  bool requireClientCertificate;
  // Applied to client settings that carry no certificate, so a case that needs one has to set both
  // the certificate and its key.
  std::function<void(TlsSettings&)> client;  // changes the client's settings
  const char* clientSees;                    // in the text of the client's failure
  const char* serverSees;                    // in the server's lastTlsFailure
};

std::ostream& operator<<(std::ostream& out, const Refusal& r) {
  return out << r.name;
}

// Runs the test below once for each Refusal.
class TlsRefusal : public ::testing::TestWithParam<Refusal> {};

// The client fails with 12175 and the reason; the server counts the failure and its host hears
// nothing of the client: no SocketAccept, no message, no registration. With TLS 1.3 a client
// finishes its handshake before the server has checked the client's certificate, so a refused
// certificate ends the client's connection right after SocketConnect, with the server's alert.
TEST_P(TlsRefusal, EndsWithItsOwnErrorAndTheReasonAndNeverReachesTheHost) {
  const Refusal& r = GetParam();
  TlsServer site(ServerTls(Files(), true, r.requireClientCertificate));
  TlsSettings settings = ClientTls(Files());
  r.client(settings);
  TlsClient client(settings);
  // When the client believes it is connected, it sends a message at once; the checks on
  // site.messages below then show that a refused client's data stays outside.
  if (client.ConnectTo(site.port)) client.socket->SendMessage(kId, "let me in");
  // Covers both ways to fail: a connect that never succeeded, and a close that followed a
  // successful one.
  EXPECT_EQ(client.WaitForEnd(), errc::kTlsFailed);
  EXPECT_NE(client.EndText().find(r.clientSees), std::string::npos) << client.EndText();
  EXPECT_EQ(client.socket->GetStatistics().tlsFailures, 1);
  // A client that connected has checked the server and may know its name; one that failed before
  // that must report no identity.
  EXPECT_TRUE(client.socket->GetServerIdentity().Empty() || client.connectCode == 0);

  // The two ends learn of the failure at different moments, so the server's count is waited for as
  // well.
  ASSERT_TRUE(PumpUntil([&] { return site.server->GetStatistics().tlsFailures == 1; }));
  const Statistics stats = site.server->GetStatistics();
  EXPECT_NE(stats.lastTlsFailure.find(r.serverSees), std::string::npos) << stats.lastTlsFailure;
  // The condition never holds, so this pumps for the full 50 ms and gives a late SocketAccept or
  // message the time to show up before the checks that there is none.
  PumpUntil([] { return false; }, 50ms);
  EXPECT_TRUE(site.accepted.empty());
  EXPECT_TRUE(site.messages.empty());
  EXPECT_EQ(site.server->GetAllClients().Count(), 0);
  EXPECT_TRUE(stats.connections.empty());
}

// In the first three cases the server rejects the client's certificate and the client sees the
// alert. In the last two the client rejects the server, so the detailed reason is on the client's
// side and the alert on the server's.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsRefusal,
    ::testing::Values(
        Refusal{"NoClientCertificate", true, [](TlsSettings&) {}, "certificate required",
                "peer did not return a certificate"},
        Refusal{"CertificateOfAnotherCa", true,
                [](TlsSettings& s) {
                  // Certificate and key are changed together: a pair that does not match would
                  // already raise in SetTls, before any handshake.
                  s.certificateFile = Files().otherClientCert;
                  s.privateKeyFile = Files().otherClientKey;
                },
                "unknown ca", "certificate verify failed (unable to get local issuer"},
        Refusal{"ExpiredCertificate", true,
                [](TlsSettings& s) {
                  // The expired certificate goes with the ordinary client key, so its date is the
                  // only thing wrong with it.
                  s.certificateFile = Files().expiredClientCert;
                  s.privateKeyFile = Files().clientKey;
                },
                "certificate expired", "certificate verify failed (certificate has expired)"},
        Refusal{"ServerOfAnotherName", false,
                [](TlsSettings& s) { s.serverName = "tolvern.invalid"; },
                "certificate verify failed (hostname mismatch)", "alert bad certificate"},
        Refusal{"ServerNobodyVouchesFor", false,
                [](TlsSettings& s) { s.caFile = Files().otherCaCert; }, "certificate verify failed",
                "alert unknown ca"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The handshake succeeds here, as Alice's certificate is valid; it is the host's own check, which
// lets in only "bob", that turns her away.
TEST(Tls, AHostAuthorisesByIdentityInSocketAccept) {
  TlsServer site(ServerTls(Files(), true, true));
  site.authorise = [](const PeerIdentity& who) { return who.commonName == "bob"; };
  TlsClient alice(ClientTls(Files(), true));
  ASSERT_TRUE(alice.ConnectTo(site.port));
  alice.socket->SendMessage(kId, "hello");
  // WaitForEnd gives -1 only when nothing ended in time, so any other code counts as the close.
  EXPECT_NE(alice.WaitForEnd(), -1);  // closed by the host
  ASSERT_EQ(site.identities.size(), 1u);
  EXPECT_EQ(site.identities[0].commonName, "alice");
  // Leaves time for the "hello" sent before the close to arrive, were it going to be delivered.
  PumpUntil([] { return false; }, 50ms);
  EXPECT_TRUE(site.messages.empty());
  EXPECT_EQ(site.server->GetAllClients().Count(), 0);  // swept after SocketAccept
}

TEST(Tls, AnInsecureClientConnectsToAnyServerAndLearnsNoIdentity) {
  TlsServer site(ServerTls(Files()));
  TlsSettings settings;  // no CA: the system's, which do not know the test CA
  // Without this the handshake would fail, because the test CA is not among the system's.
  settings.verifyPeer = false;
  TlsClient client(settings);
  ASSERT_TRUE(client.ConnectTo(site.port)) << client.connectText;
  // The server did send a certificate, but nobody checked it, so its name is not reported as an
  // identity.
  EXPECT_TRUE(client.socket->GetServerIdentity().Empty());
  EXPECT_EQ(Call(client, "y"), "re:y");
}

// ---- Plain and TLS peers meeting ---------------------------------------------------------------

TEST(Tls, APlainClientAtATlsServerFailsFastAndIsHeldNowhere) {
  // The handshake limit stays at its default of 10 s, so an end within 3 s shows that the plain
  // bytes themselves were refused and no timeout was needed.
  TlsServer site(ServerTls(Files()));
  TlsSettings plain;
  plain.enabled = false;
  TlsClient client(plain);
  ASSERT_TRUE(client.ConnectTo(site.port));  // TCP connects; the frame it sends is no handshake
  const auto sent = std::chrono::steady_clock::now();
  client.socket->SendMessage(kId, "hello");
  EXPECT_NE(client.WaitForEnd(3s), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
  // The failed handshake is counted although the host was never told of the connection.
  ASSERT_TRUE(PumpUntil([&] { return site.server->GetStatistics().tlsFailures == 1; }));
  EXPECT_NE(site.server->GetStatistics().lastTlsFailure.find("TLS handshake failed"),
            std::string::npos);
  EXPECT_TRUE(site.accepted.empty());
  EXPECT_EQ(site.server->GetAllClients().Count(), 0);
}

// The reverse meeting: the plain server recognises a TLS handshake where a frame should start and
// closes, so each side gets an error that tells what happened.
TEST(Tls, ATlsClientAtAPlainServerFailsFastWithAClearError) {
  ServerWithPeers plain;
  // -1 means no close has been raised yet; the wait further down relies on it.
  int16_t closedCode = -1;
  std::string closedText;
  plain.server->SocketClientClose = [&](const std::string&, int16_t code, const std::string& t) {
    closedCode = code;
    closedText = t;
  };
  TlsClient client(ClientTls(Files()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.ConnectTo(plain.port));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // not the 10 s handshake limit
  EXPECT_EQ(client.connectCode, errc::kTlsFailed);
  EXPECT_NE(client.connectText.find("the peer closed the connection"), std::string::npos)
      << client.connectText;
  // The client has its failure already, but the server's close event may still be waiting in the
  // loop.
  ASSERT_TRUE(PumpUntil([&] { return closedCode != -1; }));
  EXPECT_EQ(closedCode, errc::kTlsFailed);
  EXPECT_NE(closedText.find("speaks plain TCP"), std::string::npos) << closedText;
  // The closed connection stays on the server's list until it is swept, and the sweep returns how
  // many it removed.
  EXPECT_EQ(plain.server->ClearStaleClientSockets(), 1);
  EXPECT_TRUE(plain.messages.empty());
}

// ---- Handshakes that never finish --------------------------------------------------------------

TEST(Tls, HandshakesNotDoneInTimeAreClosedAndCountedWhileOthersGoOn) {
  TlsServer site(ServerTls(Files()), 500ms);
  std::vector<RawSocket> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(RawSocket::Connect(site.port));
  // A handshake record's header and a few bytes of it, then nothing.
  for (int i = 0; i < 5; ++i) {
    idle.push_back(RawSocket::Connect(site.port));
    // The length 11 is given because the bytes include zeros: built from the pointer alone, the
    // string would end after four.
    idle.back().SendAll(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
  }
  TlsClient client(ClientTls(Files()));
  ASSERT_TRUE(client.ConnectTo(site.port));
  // Runs while the others are still connected, so an endpoint that waited on one handshake at a
  // time would hold this call up.
  EXPECT_EQ(Call(client, "meanwhile"), "re:meanwhile");

  ASSERT_TRUE(PumpUntil([&] { return site.server->GetStatistics().tlsFailures == 25; }, 10s))
      << site.server->GetStatistics().tlsFailures;
  // The count alone does not show that the sockets were given back, so each peer must also see its
  // connection closed.
  for (RawSocket& peer : idle) {
    EXPECT_TRUE(PumpUntil([&] { return peer.PeerClosed(); }, 2s));
  }
  const Statistics stats = site.server->GetStatistics();
  EXPECT_NE(stats.lastTlsFailure.find("not done within 500 ms"), std::string::npos)
      << stats.lastTlsFailure;
  // Only the proper client reached the host; the 25 others never raised SocketAccept.
  EXPECT_EQ(site.accepted.size(), 1u);
  EXPECT_EQ(stats.connections.size(), 1u);
}

TEST(Tls, AClientWhoseServerNeverAnswersTheHandshakeGivesUpAtItsLimit) {
  // The system completes the TCP connection for a listening socket, but nothing here accepts it or
  // answers, so the client is left in its handshake.
  RawListener silent = RawListener::Open();
  TlsClient client(ClientTls(Files()));
  client.socket->SetHandshakeTimeout(300ms);
  EXPECT_FALSE(client.ConnectTo(silent.Port()));
  EXPECT_EQ(client.connectCode, errc::kTlsFailed);
  EXPECT_NE(client.connectText.find("not done within 300 ms"), std::string::npos)
      << client.connectText;
  // The text given to SocketConnect and the one kept in the statistics must be the same.
  EXPECT_EQ(client.socket->GetStatistics().lastTlsFailure, client.connectText);
}

// ---- Scale and the byte stream -------------------------------------------------------------

TEST(Tls, AThousandConnectionsEachGetTheBroadcast) {
  // Sanitizers make each connection much dearer, so a build with them uses fewer.
  const int count = kSanitized ? 300 : 1000;
  // Both ends of a connection are in this process, so each takes two descriptors; 256 more are for
  // everything else. A thousand connections need 2256, and a system that does not grant them skips
  // the test.
  if (RaiseDescriptorLimit(2 * count + 256) < 2 * count + 256)
    GTEST_SKIP() << "too few descriptors for " << count << " connections on each side";
  TlsServer site(ServerTls(Files()));
  const int64_t residentBefore = ResidentBytes();
  const int64_t heapBefore = LiveHeapBytes();
  std::vector<std::unique_ptr<TlsClient>> clients;
  int connected = 0;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<TlsClient>(ClientTls(Files())));
    TlsClient& c = *clients.back();
    // This takes the place of the handler that TlsClient set, so it has to store connectCode
    // itself. The reference `c` stays valid as the vector grows, because the vector holds
    // pointers.
    c.socket->SocketConnect = [&connected, &c](int16_t code, const std::string&) {
      c.connectCode = code;
      if (code == 0) ++connected;
    };
    // Connect returns before the connection is made, unlike ConnectTo, so many handshakes are
    // under way together.
    c.socket->Connect("127.0.0.1", site.port);
    // At i = 99, 199 and so on the loop gets to work, so connects are handled in batches of a
    // hundred instead of all at the end.
    if (i % 100 == 99) PumpPending();
  }
  ASSERT_TRUE(
      PumpUntil([&] { return site.accepted.size() == static_cast<std::size_t>(count); }, 120s))
      << site.accepted.size() << " accepted, " << connected << " connected";
  EXPECT_EQ(connected, count);
  // The figures are printed for the reader and not checked. They cover both ends because client
  // and server share the process's memory.
  std::cout << "per TLS connection, both ends: heap "
            << (LiveHeapBytes() - heapBefore) / count / 1024 << " KiB, resident "
            << (ResidentBytes() - residentBefore) / count / 1024 << " KiB\n";
  site.server->SendMessage(kId, "to all");
  ASSERT_TRUE(PumpUntil(
      [&] {
        for (const auto& c : clients)
          if (c->received.empty()) return false;
        return true;
      },
      60s));
  EXPECT_EQ(site.server->GetStatistics().tlsFailures, 0);
}

TEST(Tls, TrafficCutToSingleBytesInsideTheRecordsArrivesWhole) {
  TlsServer site(ServerTls(Files(), true));
  // Both clients connect through the proxy, so handshakes and traffic alike are cut, in both
  // directions.
  RecuttingProxy proxy(site.port, {1, 1}, 26);
  TlsClient alice(ClientTls(Files(), true));
  TlsClient bob(ClientTls(Files()));
  ASSERT_TRUE(alice.ConnectTo(proxy.Port())) << alice.connectText;
  ASSERT_TRUE(bob.ConnectTo(proxy.Port())) << bob.connectText;
  ASSERT_TRUE(PumpUntil([&] { return site.accepted.size() == 2; }, 30s));
  EXPECT_EQ(site.identities[0].commonName, "alice");

  const std::string text = Payload(2500, 2);
  alice.socket->SendMessage(kId, text, true);
  alice.socket->SendMessage(kId, "second", true);
  // Bob's call is made while Alice's two broadcasts may still be on their way, so replies and
  // relayed messages have to share his connection.
  EXPECT_EQ(Call(bob, "cut"), "re:cut");
  ASSERT_TRUE(
      PumpUntil([&] { return bob.received.size() == 2 && site.messages.size() == 2; }, 60s));
  EXPECT_EQ(bob.received[0]->Message(), text);
  EXPECT_EQ(bob.received[1]->Message(), "second");
  EXPECT_EQ(site.messages[0]->Message(), text);
  // Shows that the cutting took place: the 2500 letters go up from Alice and down again to Bob,
  // which is 5000 single bytes before frames, records and handshakes are counted.
  EXPECT_GT(proxy.Pieces(), 5000u);
}

TEST(Tls, LargeFramesCrossBothWaysAndBytesQueuedAtACloseStillArrive) {
  TlsServer site(ServerTls(Files()));
  TlsClient client(ClientTls(Files()));
  ASSERT_TRUE(client.ConnectTo(site.port));
  ASSERT_TRUE(PumpUntil([&] { return site.accepted.size() == 1; }));
  // The two texts differ in size and seed, 6 MiB up and 5 MiB down, so one cannot pass for the
  // other.
  const std::string up = Payload(6 << 20, 3);
  const std::string down = Payload(5 << 20, 4);
  client.socket->SendMessage(kId, up);
  // Both sends are made before the loop runs again, so each end has to read and write large
  // amounts at the same time.
  site.server->SendMessage(kId, down);
  ASSERT_TRUE(
      PumpUntil([&] { return site.messages.size() == 1 && client.received.size() == 1; }, 60s));
  // Compared inside EXPECT_TRUE, so a failure does not print megabytes of text as EXPECT_EQ would.
  EXPECT_TRUE(site.messages[0]->Message() == up);
  EXPECT_TRUE(client.received[0]->Message() == down);

  // Closed at once with 4 MiB queued: the drain sends them, then TLS's close notification.
  const std::string last = Payload(4 << 20, 5);
  client.socket->SendMessage(kId, last);
  // Nothing pumps between the send and this call, so most of the text is still queued when the
  // close begins.
  client.socket->CloseSocket();
  ASSERT_TRUE(PumpUntil([&] { return site.messages.size() == 2 && !site.closes.empty(); }, 60s));
  EXPECT_TRUE(site.messages[1]->Message() == last);
  // Code 0 is an orderly end; a stream that broke off before TLS's close notification must not
  // look like this.
  EXPECT_EQ(site.closes[0], 0) << site.closeTexts[0];
}

// A proxy that passes bytes on unchanged until `flipAt` bytes towards the server have gone,
// and flips one bit of the byte there.
TEST(Tls, ARecordTamperedWithOnTheWayClosesTheConnectionAsATlsFailure) {
  TlsServer site(ServerTls(Files()));
  RawListener listener = RawListener::Open();
  TlsClient client(ClientTls(Files()));
  // ConnectTo would pump until connected, which cannot happen here, as the handshake moves only
  // when the test calls `relay`.
  client.socket->Connect("127.0.0.1", listener.Port());
  RawSocket down = listener.Accept();
  RawSocket up = RawSocket::Connect(site.port);
  std::size_t towardsServer = 0;
  // Off during the handshake, which has to pass unharmed.
  bool tamper = false;
  std::size_t flipAt = 0;
  const auto relay = [&] {
    // Takes what has arrived and does not wait for more, so the loop that runs both endpoints is
    // never held up.
    std::string toServer = down.TryReceive();
    // `flipAt` counts from the start of the stream and is turned into a place in this piece: with
    // 700 bytes gone and flipAt 710, a piece of 40 has the bit flipped in its byte 10. If the
    // piece is too short, a later one holds the place.
    if (tamper && towardsServer <= flipAt && flipAt < towardsServer + toServer.size())
      toServer[flipAt - towardsServer] ^= 0x01;
    // Added after the flip, which needs the count as it was before this piece.
    towardsServer += toServer.size();
    if (!toServer.empty()) up.SendAll(toServer);
    const std::string toClient = up.TryReceive();
    if (!toClient.empty()) down.SendAll(toClient);
  };
  // Waiting for SocketAccept as well makes sure that the client's last handshake bytes have passed
  // before the tampering starts.
  ASSERT_TRUE(PumpUntil([&] {
    relay();
    return client.connectCode != -1 && site.accepted.size() == 1;
  }));
  ASSERT_EQ(client.connectCode, 0);
  tamper = true;
  // A TLS record starts with a header of 5 bytes, so 10 bytes on is past it; a change in the
  // header could fail for another reason.
  flipAt = towardsServer + 10;  // inside the next record's encrypted bytes
  client.socket->SendMessage(kId, "tampered with");
  ASSERT_TRUE(PumpUntil([&] {
    relay();
    return !site.closes.empty();
  }));
  // One changed bit makes the record fail its integrity check, so the connection ends and no part
  // of the message reaches the host.
  EXPECT_EQ(site.closes[0], errc::kTlsFailed);
  EXPECT_NE(site.closeTexts[0].find("TLS failed"), std::string::npos) << site.closeTexts[0];
  EXPECT_TRUE(site.messages.empty());
  // A failure after the handshake counts in tlsFailures just as one during it does.
  EXPECT_EQ(site.server->GetStatistics().tlsFailures, 1);
}

}  // namespace
