// Soak: a server endpoint and a set of client endpoints, each side on a thread of its own, trade
// every kind of traffic for a given time: messages and data sets to the server, broadcasts the
// server relays, messages, broadcasts and data sets from the server, and calls the server
// answers. Every message carries its sender, a sequence number and a checksum, so receivers see
// loss, duplication, reordering and corruption. At the end the program waits for the traffic in
// flight, prints what was sent, received, relayed and answered and the peak memory, and exits
// non-zero unless every count balances and nothing arrived damaged.
//
//   tolvern_soak [--seconds N] [--clients K] [--seed S] [--small-bounds]
//                                                            (defaults: 60 s, 8 clients)
//
// --small-bounds runs both sides with small bounds (pending 64 KiB, less than the largest
// message; partial frame 512 KiB, all partial frames 4 MiB, unsent backlog 4 MiB, each above
// the largest frame), and the server host stops raising for 30 ms of every 200, so that reading
// stops and resumes all the time: the counts must balance all the same, with no connection
// closed at a bound and no frame dropped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tolvern/tolvern.h"

using namespace tolvern;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Message IDs: what a receiver gets tells it who sent what kind.
constexpr int32_t kToServer = 1001, kClientBroadcast = 1002, kClientDataSet = 1003;
constexpr int32_t kServerBroadcast = 2001, kServerTargeted = 2002, kServerDataSet = 2003;
constexpr int32_t kCall = 7;
constexpr int32_t kPacketSize = 16 * 1024;  // larger frames go out in pieces
constexpr int64_t kWindow = 2000;           // messages a side may have in flight

struct Options {
  double seconds = 60;
  int clients = 8;
  uint32_t seed = 1;
  bool smallBounds = false;
};

// The --small-bounds figures: above the largest frame (a 256 KiB filler and its head).
constexpr int64_t kSmallPending = 64 << 10;
constexpr int64_t kSmallBuffer = 512 << 10;
constexpr int64_t kSmallTotalBuffer = 4 << 20;
constexpr int64_t kSmallQueue = 4 << 20;

// ---- Counts shared by the two threads ----------------------------------------------------------

struct Counts {
  // Sent by the clients to the server (messages, broadcasts and data sets), and raised there.
  std::atomic<int64_t> toServerSent{0}, toServerReceived{0};
  std::atomic<int64_t> broadcastsSent{0}, dataSetsSent{0};
  // Client broadcasts relayed to the other clients: expected and received.
  std::atomic<int64_t> relayExpected{0}, relayReceived{0};
  // Calls made, answered by the server host, and returned with the right result.
  std::atomic<int64_t> callsMade{0}, callsAnswered{0}, callsReturned{0};
  // Sent by the server (to all or to one), expected at the clients, and received.
  std::atomic<int64_t> fromServerSent{0}, fromServerExpected{0}, fromServerReceived{0};
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> damaged{0};  // bad checksum, out of order, wrong result, failed call
  // The server endpoint's statistics at the end: reading paused at the pending bound,
  // connections closed at a bound, frames dropped (the last two must stay 0).
  std::atomic<int64_t> pauses{0}, closedAtBound{0}, dropped{0};
  std::atomic<bool> stopSending{false};
  std::atomic<bool> quit{false};
  std::atomic<int> connected{0};

  bool Balanced() const {
    return toServerReceived == toServerSent && relayReceived == relayExpected &&
           callsAnswered == callsMade && callsReturned == callsMade &&
           fromServerReceived == fromServerExpected && damaged == 0 && closedAtBound == 0 &&
           dropped == 0;
  }
};

std::mutex reportLock;
void Damaged(Counts& counts, const std::string& what) {
  if (++counts.damaged <= 10) {
    std::lock_guard<std::mutex> lock(reportLock);
    std::fprintf(stderr, "damaged: %s\n", what.c_str());
  }
}

// ---- Payloads
// ------------------------------------------------------------------------------------

uint64_t Checksum(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string Filler(std::mt19937& random) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789 <>!";
  std::size_t length = random() % 300;
  if (random() % 64 == 0) length = random() % (256 * 1024);  // now and then a large one
  std::string text(length, ' ');
  for (char& c : text) c = kAlphabet[random() % (sizeof kAlphabet - 1)];
  for (std::size_t i = 1; i < text.size(); ++i)  // never the frame end
    if (text[i] == '>' && text[i - 1] == '!') text[i] = '<';
  return text;
}

// "sender|sequence|filler|checksum" (a sender is "address:port")
std::string Payload(const std::string& sender, int64_t sequence, const std::string& filler) {
  std::string head = sender + "|" + std::to_string(sequence) + "|" + filler;
  return head + "|" + std::to_string(Checksum(head));
}

struct Parsed {
  std::string sender;
  int64_t sequence = -1;
};

// Reads a payload back; false when it is damaged.
bool ParsePayload(const std::string& text, Parsed& out) {
  const std::size_t last = text.rfind('|');
  const std::size_t first = text.find('|');
  if (last == std::string::npos || first == last) return false;
  const std::string head = text.substr(0, last);
  if (std::to_string(Checksum(head)) != text.substr(last + 1)) return false;
  const std::size_t second = text.find('|', first + 1);
  out.sender = text.substr(0, first);
  out.sequence = std::strtoll(text.c_str() + first + 1, nullptr, 10);
  return second != std::string::npos;
}

std::shared_ptr<CDataSet> Table(const std::string& sender, int64_t sequence, std::mt19937& random) {
  auto table = std::make_shared<CDataSet>();
  const int rows = 1 + static_cast<int>(random() % 20);
  for (int r = 0; r < rows; ++r) {
    auto row = std::make_shared<CDataRow>();
    row->AddColumn("From", sender);
    row->AddColumn("Seq", std::to_string(sequence));
    row->AddColumn("Row", std::to_string(r));
    row->AddColumn("Value", std::to_string(random()));
    table->AddRow(row);
  }
  return table;
}

// Checks that a data set has the rows Table() makes; gives its sender and sequence.
bool CheckTable(const std::shared_ptr<CDataSet>& table, Parsed& out) {
  if (!table || table->CountRows() < 1) return false;
  out.sender = table->GetRow(1)->GetColumnValue("From");
  out.sequence = std::strtoll(table->GetRow(1)->GetColumnValue("Seq").c_str(), nullptr, 10);
  for (int32_t r = 1; r <= table->CountRows(); ++r) {
    const auto row = table->GetRow(r);
    if (row->GetColumnValue("From") != out.sender ||
        row->GetColumnValue("Row") != std::to_string(r - 1))
      return false;
  }
  return true;
}

/// The last sequence seen from each sender: each new one must be higher.
class OrderCheck {
 public:
  bool Next(const Parsed& p) {
    auto [it, fresh] = last_.emplace(p.sender, p.sequence);
    if (fresh) return true;
    if (p.sequence <= it->second) return false;
    it->second = p.sequence;
    return true;
  }

 private:
  std::map<std::string, int64_t> last_;
};

// ---- The server's thread
// -------------------------------------------------------------------------

void RunServer(const Options& options, Counts& counts, int& port, std::atomic<bool>& listening) {
  EventLoop& loop = EventLoop::Current();
  auto server = CServerSocket::Create();
  server->SetMaxPacketSize(kPacketSize);
  if (options.smallBounds) {
    server->SetMaxPendingSize(kSmallPending);
    server->SetMaxBufferSize(kSmallBuffer);
    server->SetMaxTotalBufferSize(kSmallTotalBuffer);
    server->SetMaxQueueSize(kSmallQueue);
  }
  std::vector<std::string> clients;
  OrderCheck order;
  server->SocketAccept = [&](const std::string& id, int16_t code, const std::string&) {
    if (code == 0) clients.push_back(id);
  };
  server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    Parsed p;
    bool ok = false;
    if (m->MessageID() == kClientDataSet) {
      ok = CheckTable(m->DataSet(), p);
    } else if (m->MessageID() == kToServer || m->MessageID() == kClientBroadcast) {
      ok = ParsePayload(m->Message(), p) && m->Broadcast() == (m->MessageID() == kClientBroadcast);
    }
    if (!ok || !order.Next(p) || p.sender != m->FromClient()) {
      Damaged(counts, "to server: id " + std::to_string(m->MessageID()));
    }
    counts.bytes += static_cast<int64_t>(m->Message().size());
    ++counts.toServerReceived;
  };
  server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
    int64_t sum = 0;
    if (call->ParamValues()) {
      for (const std::string& p : *call->ParamValues()) sum += std::strtoll(p.c_str(), nullptr, 10);
    }
    call->SetReturnString(std::to_string(sum));
    auto table = std::make_shared<CDataSet>();
    auto row = std::make_shared<CDataRow>();
    row->AddColumn("Sum", std::to_string(sum));
    table->AddRow(row);
    call->SetReturnDataSet(table);
    server->ReplyRPC(call);
    ++counts.callsAnswered;
  };

  for (int tries = 0;; ++tries) {
    port = 20000 + static_cast<int>(std::random_device{}() % 12000);
    try {
      server->Listen("127.0.0.1", port);
      break;
    } catch (const Error& e) {
      if (tries > 50) {
        std::fprintf(stderr, "cannot listen: %s\n", e.what());
        std::exit(2);
      }
    }
  }
  listening = true;

  std::mt19937 random(options.seed * 7919u);
  int64_t sequence = 0;
  const std::string self = "server";
  const auto started = Clock::now();
  while (!counts.quit) {
    loop.Poll();
    // With small bounds the host now and then stops raising for a while (30 ms of every 200),
    // so that its connections fill their pending bound and stop reading.
    const auto phase = (Clock::now() - started) % 200ms;
    if (!options.smallBounds || phase >= 30ms || counts.stopSending) server->RaiseMessages();
    // The server sends about as much as it receives, so no kind of traffic crowds out the rest.
    const bool roomy =
        counts.fromServerExpected - counts.fromServerReceived < kWindow * options.clients &&
        counts.fromServerSent < counts.toServerReceived + counts.callsAnswered;
    if (counts.stopSending || clients.size() < static_cast<std::size_t>(options.clients) ||
        !roomy) {
      loop.RunOne(1ms);
      continue;
    }
    const std::string payload = Payload(self, ++sequence, Filler(random));
    switch (random() % 3) {
      case 0:
        server->SendMessage(kServerBroadcast, payload);
        counts.fromServerExpected += options.clients;
        break;
      case 1:
        server->SendMessage(kServerTargeted, payload, clients[random() % clients.size()]);
        ++counts.fromServerExpected;
        break;
      default:
        server->SendMessageObject(kServerDataSet, Table(self, sequence, random),
                                  clients[random() % clients.size()]);
        ++counts.fromServerExpected;
        break;
    }
    ++counts.fromServerSent;
    loop.RunOne(0ms);
  }
  const Statistics stats = server->GetStatistics();
  counts.pauses = stats.pauses;
  counts.closedAtBound = stats.closedAtQueueBound + stats.closedAtBufferBound;
  counts.dropped = stats.framesDropped + stats.framesOversized;
  server->CloseServerSocket();
  loop.Poll();
}

// ---- The clients' thread
// -------------------------------------------------------------------------

struct SoakClient {
  std::shared_ptr<CClientSocket> socket = CClientSocket::Create();
  std::string id;
  int64_t sequence = 0;
  OrderCheck relayed;     // broadcasts of the other clients
  OrderCheck fromServer;  // the server's messages and data sets
  bool connected = false;
};

void RunClients(const Options& options, Counts& counts, int port, Clock::time_point end) {
  EventLoop& loop = EventLoop::Current();
  CClientSocket::Create()->SetMaxPacketSize(kPacketSize);
  std::vector<std::unique_ptr<SoakClient>> clients;
  for (int i = 0; i < options.clients; ++i) {
    clients.push_back(std::make_unique<SoakClient>());
    SoakClient& c = *clients.back();
    if (options.smallBounds) {
      c.socket->SetMaxPendingSize(kSmallPending);
      c.socket->SetMaxBufferSize(kSmallBuffer);
      c.socket->SetMaxQueueSize(kSmallQueue);
    }
    c.socket->SocketConnect = [&c, &counts](int16_t code, const std::string& text) {
      if (code != 0) {
        std::fprintf(stderr, "connect failed: %d %s\n", code, text.c_str());
        std::exit(2);
      }
      c.connected = true;
      c.id = c.socket->GetClientID();
      ++counts.connected;
    };
    c.socket->SocketClose = [&counts](int16_t code, const std::string& text) {
      Damaged(counts, "connection closed: " + std::to_string(code) + " " + text);
    };
    c.socket->SocketMSGReceive = [&c, &counts](const std::shared_ptr<CMessage>& m) {
      Parsed p;
      switch (m->MessageID()) {
        case kClientBroadcast:
          if (!ParsePayload(m->Message(), p) || !c.relayed.Next(p) || p.sender == c.id)
            Damaged(counts, "relayed broadcast");
          ++counts.relayReceived;
          break;
        case kServerBroadcast:
        case kServerTargeted:
          if (!ParsePayload(m->Message(), p) || !c.fromServer.Next(p))
            Damaged(counts, "server message");
          ++counts.fromServerReceived;
          break;
        case kServerDataSet:
          if (!CheckTable(m->DataSet(), p) || !c.fromServer.Next(p))
            Damaged(counts, "server data set");
          ++counts.fromServerReceived;
          break;
        default:
          Damaged(counts, "unexpected message " + std::to_string(m->MessageID()));
      }
      counts.bytes += static_cast<int64_t>(m->Message().size());
    };
    c.socket->Connect("127.0.0.1", port);
  }
  while (counts.connected < options.clients) loop.RunOne(10ms);

  std::mt19937 random(options.seed);
  while (Clock::now() < end) {
    loop.Poll();
    if (counts.toServerSent - counts.toServerReceived > kWindow ||
        counts.relayExpected - counts.relayReceived > kWindow * options.clients) {
      loop.RunOne(1ms);
      continue;
    }
    SoakClient& c = *clients[random() % clients.size()];
    const int64_t sequence = ++c.sequence;
    const unsigned action = random() % 10;
    if (action < 4) {
      c.socket->SendMessage(kToServer, Payload(c.id, sequence, Filler(random)));
      ++counts.toServerSent;
    } else if (action < 6) {
      c.socket->SendMessage(kClientBroadcast, Payload(c.id, sequence, Filler(random)), true);
      ++counts.toServerSent;
      ++counts.broadcastsSent;
      counts.relayExpected += options.clients - 1;
    } else if (action < 8) {
      c.socket->SendMessageObject(kClientDataSet, Table(c.id, sequence, random));
      ++counts.toServerSent;
      ++counts.dataSetsSent;
    } else {
      const int64_t a = random() % 100000, b = random() % 100000;
      std::shared_ptr<CDataSet> returned;
      ++counts.callsMade;
      try {
        const std::string sum = c.socket->RPC(kCall, 30, returned, a, b);
        if (sum == std::to_string(a + b) && returned && returned->CountRows() == 1 &&
            returned->GetRow(1)->GetColumnValue("Sum") == sum) {
          ++counts.callsReturned;
        } else {
          Damaged(counts, "call returned " + sum);
        }
      } catch (const Error& e) {
        Damaged(counts, std::string("call failed: ") + e.what());
      }
    }
  }

  // Stop sending and wait for what is in flight, at most 60 s.
  counts.stopSending = true;
  const auto drainEnd = Clock::now() + 60s;
  while (!counts.Balanced() && counts.damaged == 0 && Clock::now() < drainEnd) loop.RunOne(10ms);
  // A moment more: anything arriving now would be a duplicate.
  const auto settle = Clock::now() + 200ms;
  while (Clock::now() < settle) loop.RunOne(10ms);
  for (auto& c : clients) {
    c->socket->SocketClose = nullptr;
    c->socket->CloseSocket();
  }
  loop.Poll();
}

int64_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--seconds" && hasValue) {
      o.seconds = std::atof(argv[++i]);
    } else if (arg == "--clients" && hasValue) {
      o.clients = std::atoi(argv[++i]);
    } else if (arg == "--seed" && hasValue) {
      o.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--small-bounds") {
      o.smallBounds = true;
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--clients K] [--seed S] [--small-bounds]\n",
                   argv[0]);
      std::exit(2);
    }
  }
  if (o.clients < 2 || o.seconds <= 0) {
    std::fprintf(stderr, "need at least 2 clients and a positive time\n");
    std::exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  Counts counts;
  int port = 0;
  std::atomic<bool> listening{false};
  std::thread server([&] { RunServer(options, counts, port, listening); });
  while (!listening) std::this_thread::yield();

  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.seconds));
  std::thread clients([&] { RunClients(options, counts, port, end); });
  clients.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  counts.quit = true;
  server.join();

  const bool balanced = counts.Balanced();
  const auto n = [](const std::atomic<int64_t>& v) { return static_cast<long long>(v.load()); };
  std::printf("soak: %.1f s, %d clients, seed %u%s\n", elapsed, options.clients, options.seed,
              options.smallBounds ? ", small bounds" : "");
  std::printf("  to server:    sent %lld (broadcasts %lld, data sets %lld), received %lld\n",
              n(counts.toServerSent), n(counts.broadcastsSent), n(counts.dataSetsSent),
              n(counts.toServerReceived));
  std::printf("  relayed:      expected %lld (%lld broadcasts x %d others), received %lld\n",
              n(counts.relayExpected), n(counts.broadcastsSent), options.clients - 1,
              n(counts.relayReceived));
  std::printf("  calls:        made %lld, answered %lld, returned right %lld\n",
              n(counts.callsMade), n(counts.callsAnswered), n(counts.callsReturned));
  std::printf("  from server:  sent %lld, expected at clients %lld, received %lld\n",
              n(counts.fromServerSent), n(counts.fromServerExpected), n(counts.fromServerReceived));
  std::printf("  damaged:      %lld\n", n(counts.damaged));
  std::printf(
      "  server:       reading paused %lld times, %lld closed at a bound, %lld frames "
      "dropped\n",
      n(counts.pauses), n(counts.closedAtBound), n(counts.dropped));
  std::printf("  text moved:   %.1f MiB; peak memory (VmHWM) %.1f MiB\n", counts.bytes / 1048576.0,
              PeakResidentBytes() / 1048576.0);
  std::printf("  %s\n", balanced ? "balanced" : "NOT BALANCED");
  return balanced ? 0 : 1;
}
