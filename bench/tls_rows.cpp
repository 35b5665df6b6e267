// The endpoints over TLS beside plain TCP in the same run: the RPC round trip, 64 B messages
// client to server, broadcast to 100 clients, the 100 MiB frame and handshakes per second, each
// taken in turns with its plain twin so that the ratios compare figures from the same stretch
// of time. The certificates are the tests' throw-away ones (EC P-256), made with the openssl
// command; the key exchange and cipher suite are OpenSSL's defaults as the system's
// configuration sets them.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "endpoint_support.h"
#include "measure.h"
#include "support/tls_certs.h"
#include "table.h"
#include "tolvern/tolvern.h"

namespace tolvern::bench {
namespace {

constexpr int32_t kMessageID = 1001;
constexpr std::size_t kBigFrameBytes = std::size_t{100} << 20;
constexpr std::size_t kFrameOverhead = 10;  // "<!", ID, flag, "!>"

TlsPair Certificates() {
  const test::TlsFiles& files = test::TestCertificates();
  return {test::ServerTls(files), test::ClientTls(files)};
}

const char* kSection = "TLS";

/// The figure's key for the plain or the TLS form.
std::string Key(const char* name, bool tls) {
  return std::string("tls.") + name + (tls ? ".on" : ".off");
}

/// Runs `measure(tls)` for plain TCP and for TLS in turns, CurrentSettings().runs times after a
/// warm-up of each; the medians.
std::pair<double, double> InTurns(const std::function<double(const TlsPair*)>& measure,
                                  const TlsPair& tls) {
  (void)measure(nullptr);
  (void)measure(&tls);
  std::vector<double> plain;
  std::vector<double> secured;
  for (int run = 0; run < CurrentSettings().runs; ++run) {
    plain.push_back(measure(nullptr));
    secured.push_back(measure(&tls));
  }
  return {Median(plain), Median(secured)};
}

/// Adds the plain figure and the TLS one compared with it against `bar`.
void AddPair(Table& table, const char* name, const std::string& label,
             std::pair<double, double> figures, const char* unit, Better better, double bar) {
  table.Add(
      {kSection, Key(name, false), label + ", plain TCP alongside", figures.first, unit, better});
  table.Add({kSection, Key(name, true), label + ", TLS", figures.second, unit, better,
             Key(name, false), bar});
}

// ---- RPC round trip ---------------------------------------------------------------------------

void RoundTrip(Table& table, const TlsPair& tls) {
  const auto answer = [](const TlsPair* secure) {
    return [secure](CServerSocket& server) {
      if (secure) server.SetTls(secure->server);
      server.SocketRPCReceive = [&server](const std::shared_ptr<CRPC>& call) {
        call->SetReturnString(call->ParamValues()->Item(1));
        server.ReplyRPC(call);
      };
    };
  };
  ServerHost plainHost(answer(nullptr));
  ServerHost tlsHost(answer(&tls));
  const auto plain = ConnectClients(plainHost.Port(), 1);
  const auto secured = ConnectClients(tlsHost.Port(), 1, &tls.client);
  const std::string payload(64, 'p');
  std::shared_ptr<CDataSet> returned;
  const auto call = [&](CClientSocket& client) {
    return [&client, &payload, &returned] {
      if (client.RPC(7, 10, returned, payload) != payload)
        throw std::runtime_error("RPC returned another text");
    };
  };
  const std::vector<Latency> latencies =
      MeasureRoundTripsTogether(Scaled(20000, 200), {call(*plain[0]), call(*secured[0])});
  AddPair(table, "rpc64.median", "RPC round trip 64 B, median",
          {latencies[0].median, latencies[1].median}, "us", Better::kLower, 1.3);
  AddPair(table, "rpc64.p99", "RPC round trip 64 B, p99", {latencies[0].p99, latencies[1].p99},
          "us", Better::kLower, 0);
}

// ---- A 100 MiB frame ------------------------------------------------------------------------

/// MB/s of one 100 MiB frame from a client endpoint to the server's host, the text given up
/// (SendMessage(id, std::move(text))), from the call to SocketMSGReceive.
double BigFrame(const TlsPair* tls) {
  Arrival arrived;
  ServerHost host([&arrived, tls](CServerSocket& server) {
    if (tls) server.SetTls(tls->server);
    server.SocketMSGReceive = [a = &arrived](const std::shared_ptr<CMessage>& message) {
      if (message->Message().size() == kBigFrameBytes - kFrameOverhead) {
        a->Set(Clock::now());
      } else {
        a->Fail(std::make_exception_ptr(std::runtime_error("the 100 MiB frame came back cut")));
      }
    };
  });
  const auto clients = ConnectClients(host.Port(), 1, tls ? &tls->client : nullptr);
  CClientSocket& client = *clients.front();
  bool sent = false;
  client.SocketSend = [&sent](int16_t, const std::string&) { sent = true; };
  std::string text(kBigFrameBytes - kFrameOverhead, 'b');
  const auto start = Clock::now();
  client.SendMessage(kMessageID, std::move(text));
  PumpUntil([&] { return sent; });
  const auto end = arrived.Wait();
  host.Stop();
  return MegabytesPerSecond(static_cast<double>(kBigFrameBytes),
                            std::chrono::duration<double>(end - start).count());
}

// ---- Handshakes -----------------------------------------------------------------------------

/// Connections per second made, announced at both ends (SocketConnect at the client, SocketAccept
/// at the server) and closed: 50 at a time from this thread, the server on a thread of its own.
double Handshakes(const TlsPair* tls) {
  constexpr int kAtOnce = 50;
  std::atomic<int> accepted{0};
  ServerHost host([&accepted, tls](CServerSocket& server) {
    if (tls) server.SetTls(tls->server);
    server.SocketAccept = [a = &accepted](const std::string&, int16_t, const std::string&) {
      ++*a;
    };
  });
  std::vector<std::shared_ptr<CClientSocket>> clients;
  for (int i = 0; i < kAtOnce; ++i) {
    clients.push_back(CClientSocket::Create());
    if (tls) clients.back()->SetTls(tls->client);
  }
  const int64_t total = Scaled(2000, kAtOnce);
  int connected = 0;
  for (auto& client : clients) {
    client->SocketConnect = [&connected](int16_t code, const std::string& text) {
      if (code != 0) throw std::runtime_error("connect failed: " + text);
      ++connected;
    };
  }
  const auto start = Clock::now();
  for (int64_t made = 0; made < total; made += kAtOnce) {
    for (auto& client : clients) client->Connect("127.0.0.1", host.Port());
    PumpUntil([&] { return connected == static_cast<int>(made) + kAtOnce; });
  }
  PumpUntil([&] { return accepted.load() >= total; });
  const double seconds = SecondsSince(start);
  clients.clear();
  host.Stop();
  return PerSecond(static_cast<double>(total), seconds);
}

void TlsRows(Table& table) {
  TlsPair tls;
  try {
    tls = Certificates();
  } catch (const std::exception& e) {
    table.Skip(kSection, "the endpoints over TLS", e.what());
    return;
  }
  RoundTrip(table, tls);
  AddPair(
      table, "messages64", "64 B messages client to server",
      InTurns([](const TlsPair* t) { return MessagesToServer(64, Scaled(2000000, 5000), t); }, tls),
      "msg/s", Better::kHigher, 0.7);
  AddPair(table, "broadcast64.100", "Broadcast 64 B to 100 clients",
          InTurns([](const TlsPair* t) { return BroadcastDeliveries(100, Scaled(20000, 100), t); },
                  tls),
          "deliveries/s", Better::kHigher, 0.7);
  AddPair(table, "bigframe", "100 MiB frame through the endpoints, text given up",
          InTurns(BigFrame, tls), "MB/s", Better::kHigher, 0.7);
  AddPair(table, "handshakes", "Connections made and announced at both ends, 50 at a time",
          InTurns(Handshakes, tls), "conn/s", Better::kHigher, 0);
}

}  // namespace

TOLVERN_BENCH_ROW(480, "endpoints.tls", TlsRows);

}  // namespace tolvern::bench
