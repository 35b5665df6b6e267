// The endpoints over TLS beside plain TCP in the same run: the RPC round trip, 64 B messages
// client to server, broadcast to 100 clients, the 100 MiB frame and handshakes per second, each
// taken in turns with its plain twin so that the ratios compare figures from the same stretch
// of time. Beside the round trip and the 100 MiB frame, OpenSSL itself over blocking sockets
// (a ping-pong, a transfer) shows what TLS costs on this machine before the library adds
// anything. The certificates are the tests' throw-away ones (EC P-256), made with the openssl
// command; the key exchange and cipher suite are OpenSSL's defaults as the system's
// configuration sets them.
#include <openssl/ssl.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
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

// ---- OpenSSL itself, blocking ----------------------------------------------------------------

/// A server's and a client's OpenSSL context with the rows' certificates and OpenSSL's defaults.
class RawTls {
 public:
  explicit RawTls(const TlsPair& tls)
      : server_(SSL_CTX_new(TLS_server_method())), client_(SSL_CTX_new(TLS_client_method())) {
    if (!server_ || !client_ ||
        SSL_CTX_use_certificate_chain_file(server_, tls.server.certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(server_, tls.server.privateKeyFile.c_str(), SSL_FILETYPE_PEM) !=
            1 ||
        SSL_CTX_load_verify_file(client_, tls.client.caFile.c_str()) != 1)
      throw std::runtime_error("OpenSSL cannot use the rows' certificates");
    SSL_CTX_set_num_tickets(server_, 0);
    SSL_CTX_set_verify(client_, SSL_VERIFY_PEER, nullptr);
  }
  ~RawTls() {
    SSL_CTX_free(server_);
    SSL_CTX_free(client_);
  }
  RawTls(const RawTls&) = delete;
  RawTls& operator=(const RawTls&) = delete;

  /// A session over the connected blocking socket `fd`, its handshake done.
  SSL* Accept(int fd) const { return Begin(server_, fd, SSL_accept); }
  SSL* Connect(int fd) const { return Begin(client_, fd, SSL_connect); }

 private:
  static SSL* Begin(SSL_CTX* ctx, int fd, int (*handshake)(SSL*)) {
    SSL* ssl = SSL_new(ctx);
    if (!ssl || SSL_set_fd(ssl, fd) != 1 || handshake(ssl) != 1) {
      SSL_free(ssl);
      throw std::runtime_error("the raw TLS handshake failed");
    }
    return ssl;
  }
  SSL_CTX* server_;
  SSL_CTX* client_;
};

void WriteAll(SSL* ssl, const char* data, std::size_t size) {
  for (std::size_t done = 0, n = 0; done < size; done += n)
    if (SSL_write_ex(ssl, data + done, size - done, &n) != 1)
      throw std::runtime_error("raw TLS write failed");
}

/// Reads exactly `size` bytes; false at the end of the stream.
bool ReadExactly(SSL* ssl, char* data, std::size_t size) {
  for (std::size_t done = 0, n = 0; done < size; done += n)
    if (SSL_read_ex(ssl, data + done, size - done, &n) != 1) return false;
  return true;
}

/// raw::PingPong through OpenSSL: an echo on a thread of its own.
class RawTlsPingPong final : public RoundTripPeer {
 public:
  RawTlsPingPong(const RawTls& tls, std::size_t bytes) : message_(bytes, 'p') {
    int port = 0;
    listener_ = raw::Listen(port);
    echo_ = std::thread([this, &tls, bytes] {
      const int fd = raw::Accept(listener_);
      SSL* ssl = tls.Accept(fd);
      std::vector<char> buffer(bytes);
      while (ReadExactly(ssl, buffer.data(), bytes)) WriteAll(ssl, buffer.data(), bytes);
      SSL_free(ssl);
      raw::Close(fd);
    });
    fd_ = raw::Connect(port);
    ssl_ = tls.Connect(fd_);
  }
  ~RawTlsPingPong() override {
    SSL_shutdown(ssl_);  // the echo reads the end of the stream and ends
    SSL_free(ssl_);
    raw::Close(fd_);
    echo_.join();
    raw::Close(listener_);
  }
  RawTlsPingPong(const RawTlsPingPong&) = delete;
  RawTlsPingPong& operator=(const RawTlsPingPong&) = delete;
  void RoundTrip() override {
    WriteAll(ssl_, message_.data(), message_.size());
    ReadExactly(ssl_, message_.data(), message_.size());
  }

 private:
  std::vector<char> message_;
  int listener_ = -1;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::thread echo_;
};

/// raw::BigTransfer through OpenSSL: `bytes` in 1,000,000-byte writes, read into `into`.
double RawTlsBigTransfer(const RawTls& tls, const char* data, char* into, std::size_t bytes) {
  constexpr std::size_t kWrite = 1000000;
  int port = 0;
  const int listener = raw::Listen(port);
  Clock::time_point end;
  std::thread receiver([&] {
    const int fd = raw::Accept(listener);
    SSL* ssl = tls.Accept(fd);
    ReadExactly(ssl, into, bytes);
    end = Clock::now();
    SSL_free(ssl);
    raw::Close(fd);
  });
  const int fd = raw::Connect(port);
  SSL* ssl = tls.Connect(fd);
  const auto start = Clock::now();
  for (std::size_t at = 0; at < bytes; at += kWrite)
    WriteAll(ssl, data + at, std::min(kWrite, bytes - at));
  receiver.join();
  SSL_free(ssl);
  raw::Close(fd);
  raw::Close(listener);
  if (into[bytes - 1] != data[bytes - 1]) throw std::runtime_error("raw TLS lost bytes");
  return MegabytesPerSecond(static_cast<double>(bytes),
                            std::chrono::duration<double>(end - start).count());
}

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
  // The RPC's 64 bytes travel as a frame of 74 on each way.
  const RawTls raw(tls);
  const auto rawTcp = raw::PingPong(74);
  RawTlsPingPong rawTls(raw, 74);
  const std::vector<Latency> latencies = MeasureRoundTripsTogether(
      Scaled(20000, 200), {call(*plain[0]), call(*secured[0]), [&] { rawTcp->RoundTrip(); },
                           [&] { rawTls.RoundTrip(); }});
  AddPair(table, "rpc64.median", "RPC round trip 64 B, median",
          {latencies[0].median, latencies[1].median}, "us", Better::kLower, 1.3);
  AddPair(table, "rpc64.p99", "RPC round trip 64 B, p99", {latencies[0].p99, latencies[1].p99},
          "us", Better::kLower, 0);
  table.Add({kSection, Key("raw.pingpong74", false), "raw TCP ping-pong 74 B alongside, median",
             latencies[2].median, "us", Better::kLower});
  table.Add({kSection, Key("raw.pingpong74", true),
             "raw TLS ping-pong 74 B alongside (OpenSSL, blocking), median", latencies[3].median,
             "us", Better::kLower, Key("raw.pingpong74", false)});
  // What TLS adds to one round trip: through the endpoints, and to OpenSSL's own ping-pong.
  table.Add({kSection, "tls.raw.pingpong74.added", "time TLS adds to the raw ping-pong, median",
             latencies[3].median - latencies[2].median, "us", Better::kLower});
  table.Add({kSection, "tls.rpc64.added", "time TLS adds to the RPC round trip, median",
             latencies[1].median - latencies[0].median, "us", Better::kLower,
             "tls.raw.pingpong74.added"});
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

/// The 100 MiB frame, plain and over TLS, in turns with raw TCP and raw TLS carrying the same
/// 100 MiB.
void BigFrames(Table& table, const TlsPair& tls) {
  const RawTls raw(tls);
  const std::string text(kBigFrameBytes, 'b');
  std::string into(kBigFrameBytes, '\0');  // mapped before the raw runs
  std::vector<double> endpoints[2];
  std::vector<double> raws[2];
  const auto once = [&](bool record) {
    for (const bool secure : {false, true}) {
      const double rate = BigFrame(secure ? &tls : nullptr);
      const double rawRate = secure ? RawTlsBigTransfer(raw, text.data(), into.data(), text.size())
                                    : raw::BigTransfer(text.data(), into.data(), text.size());
      if (!record) continue;
      endpoints[secure].push_back(rate);
      raws[secure].push_back(rawRate);
    }
  };
  once(false);  // warm-up
  for (int run = 0; run < CurrentSettings().runs; ++run) once(true);
  AddPair(table, "bigframe", "100 MiB frame through the endpoints, text given up",
          {Median(endpoints[0]), Median(endpoints[1])}, "MB/s", Better::kHigher, 0.7);
  table.Add({kSection, Key("raw.big", false), "raw TCP 100 MiB in 1 MB writes alongside",
             Median(raws[0]), "MB/s", Better::kHigher});
  table.Add({kSection, Key("raw.big", true),
             "raw TLS 100 MiB in 1 MB writes alongside (OpenSSL, blocking)", Median(raws[1]),
             "MB/s", Better::kHigher, Key("raw.big", false)});
  table.Add({kSection, "tls.bigframe.vsraw",
             "100 MiB frame through the endpoints, text given up, TLS, vs raw TLS",
             Median(endpoints[1]), "MB/s", Better::kHigher, Key("raw.big", true)});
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
  BigFrames(table, tls);
  AddPair(table, "handshakes", "Connections made and announced at both ends, 50 at a time",
          InTurns(Handshakes, tls), "conn/s", Better::kHigher, 0);
}

}  // namespace

TOLVERN_BENCH_ROW(480, "endpoints.tls", TlsRows);

}  // namespace tolvern::bench
