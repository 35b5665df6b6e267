// Hostile and failing peers over loopback: peers that reset in the middle of a broadcast or of a
// large frame, a peer that never reads, a peer that floods garbage or one endless frame, and the
// same from a server against a client endpoint. Whatever they do, memory stays bounded, the
// connection's later frames come through, and every other peer sends and receives everything,
// counted exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/frame_peer.h"
#include "support/process_stats.h"
#include "support/pump.h"
#include "support/pumped_io.h"
#include "support/raw_tcp.h"
#include "support/recording_client.h"
#include "support/server_peers.h"
#include "tolvern/tolvern.h"
#include "transport/socketx.h"
#include "transport/wsa_errors.h"

using namespace tolvern;
using namespace tolvern::test;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kBroadcastId = 1001;
constexpr int32_t kLargeId = 1002;
constexpr int32_t kFromPeerId = 1003;

/// Restores the thread's maximum packet size when the test ends.
struct PacketSize {
  explicit PacketSize(int32_t size) { CClientSocket::Create()->SetMaxPacketSize(size); }
  ~PacketSize() { CClientSocket::Create()->SetMaxPacketSize(0); }
};

/// A client endpoint that checks each message against what was sent to it, in order, and keeps
/// only the count (the traffic is too large to keep).
struct CountingReader {
  explicit CountingReader(std::function<std::string(std::size_t)> expectedText)
      : expected(std::move(expectedText)) {
    client.socket->SocketMSGReceive = [this](const std::shared_ptr<CMessage>& m) {
      if (m->Message() != expected(count)) ++wrong;
      ++count;
    };
  }
  RecordingClient client;
  std::function<std::string(std::size_t)> expected;
  std::size_t count = 0;
  std::size_t wrong = 0;
};

std::string Numbered(std::size_t i) {
  return "message " + std::to_string(i);
}

bool AllReached(const std::vector<std::unique_ptr<CountingReader>>& readers, std::size_t count) {
  for (const auto& r : readers)
    if (r->count < count) return false;
  return true;
}

TEST(HostilePeers, ResetsInTheMiddleOfABroadcastAndOfALargeFrameCostTheOthersNothing) {
  PacketSize packets(64 * 1024);  // the large frame goes out in many pieces, each to all
  ServerWithPeers s;
  Timer raising = EventLoop::Current().Every(1ms, [&] { s.server->RaiseMessages(); });

  constexpr std::size_t kBefore = 300, kAfter = 100, kFromEach = 50;
  const std::string large(8 << 20, 'L');
  // What every reader must get, in order: kBefore numbered messages, the large frame, kAfter.
  const auto expected = [&](std::size_t i) {
    if (i < kBefore) return Numbered(i);
    if (i == kBefore) return large;
    return Numbered(i - 1);
  };
  std::vector<std::unique_ptr<CountingReader>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<CountingReader>(expected));
    ASSERT_TRUE(readers.back()->client.ConnectTo(s.port));
  }
  RawSocket earlyReset = s.Connect();  // resets a third of the way into the broadcast
  RawSocket uploader = s.Connect();    // resets half way through sending a large frame
  // Resets with the large frame half received; its small buffer keeps the rest queued.
  RawSocket lateReset = RawSocket::Connect(s.port, 4096);
  ASSERT_TRUE(PumpUntil([&] { return s.server->GetAllClients().Count() == 6; }));

  std::size_t earlyGot = 0, lateGot = 0;
  const auto drain = [&] {
    if (earlyReset.valid()) earlyGot += earlyReset.TryReceive().size();
    if (lateReset.valid()) lateGot += lateReset.TryReceive().size();
  };
  for (std::size_t i = 0; i < kBefore; ++i) {
    s.server->SendMessage(kBroadcastId, Numbered(i));
    if (i % 10 == 0) {
      ASSERT_TRUE(PumpUntil([&] {
        drain();
        return AllReached(readers, i + 1);
      }));
    }
    if (i == kBefore / 3) {
      ASSERT_TRUE(PumpUntil([&] {
        drain();
        return earlyGot > 0;
      }));
      earlyReset.Reset();
    }
    if (i == kBefore / 2) {
      // Half a large frame, then gone: the server must drop the part it holds.
      const std::string frame = WireFrame(kFromPeerId, false, std::string(2 << 20, 'U'));
      ASSERT_TRUE(SendPumping(uploader, std::string_view(frame).substr(0, 1 << 20)));
      ASSERT_TRUE(PumpUntil([&] { return s.ClientOf(uploader)->GetMessageBufferSize() > 0; }));
      uploader.Reset();
    }
  }
  s.server->SendMessage(kLargeId, large);
  // The slow peer takes part of the large frame and resets while the rest is still queued.
  ASSERT_TRUE(PumpUntil(
      [&] {
        drain();
        return lateGot > 256 * 1024;
      },
      30s))
      << lateGot;
  ASSERT_LT(lateGot, large.size());
  lateReset.Reset();
  for (std::size_t i = 0; i < kAfter; ++i)
    s.server->SendMessage(kBroadcastId, Numbered(kBefore + i));
  for (auto& r : readers) {
    for (std::size_t k = 0; k < kFromEach; ++k)
      r->client.socket->SendMessage(kFromPeerId, "from " + r->client.socket->GetClientID());
  }

  const std::size_t total = kBefore + 1 + kAfter;
  ASSERT_TRUE(PumpUntil(
      [&] { return AllReached(readers, total) && s.messages.size() >= readers.size() * kFromEach; },
      60s));
  PumpUntil([] { return false; }, 50ms);  // nothing more trickles in
  for (auto& r : readers) {
    EXPECT_EQ(r->count, total);
    EXPECT_EQ(r->wrong, 0u);
  }
  // Exactly the readers' messages arrived: nothing of the half-sent frame.
  ASSERT_EQ(s.messages.size(), readers.size() * kFromEach);
  for (const auto& m : s.messages) EXPECT_EQ(m->Message(), "from " + m->FromClient());
  // The three that reset are closed; the sweep takes them out and keeps the readers.
  EXPECT_TRUE(PumpUntil([&] {
    s.server->ClearStaleClientSockets();
    return s.server->GetAllClients().Count() == 3;
  }));
  for (auto& r : readers)
    EXPECT_TRUE(s.server->GetAllClients().Contains(r->client.socket->GetClientID()));
}

TEST(HostilePeers, WhatAPeerSentBeforeItResetIsStillRaisedAndRelayed) {
  constexpr int kPeers = 20, kEach = 10;
  ServerWithPeers s;
  Timer raising = EventLoop::Current().Every(1ms, [&] { s.server->RaiseMessages(); });
  std::vector<std::unique_ptr<RecordingClient>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<RecordingClient>());
    ASSERT_TRUE(readers.back()->ConnectTo(s.port));
  }
  // Each peer sends its broadcasts and resets at once, before the server has read a byte; the
  // server writes to it before it reads, so the write is what finds the peer gone.
  std::vector<std::string> ids;
  for (int p = 0; p < kPeers; ++p) {
    RawSocket peer = s.Connect();
    ids.push_back(ServerWithPeers::IdOf(peer));
    std::string frames;
    for (int k = 0; k < kEach; ++k)
      frames += WireFrame(kBroadcastId, true, ids.back() + " " + Numbered(k));
    peer.SendAll(frames);
    peer.Reset();
    s.server->SendMessage(kFromPeerId, "too late", ids.back());
  }
  const std::size_t total = kPeers * kEach;
  ASSERT_TRUE(PumpUntil([&] {
    for (const auto& r : readers)
      if (r->received.size() < total) return false;
    return s.messages.size() >= total;
  })) << s.messages.size();
  PumpUntil([] { return false; }, 50ms);
  // Each source's messages, in order, at the server and at every reader.
  const auto expectInOrder = [&](const std::vector<std::shared_ptr<CMessage>>& got) {
    ASSERT_EQ(got.size(), total);
    std::map<std::string, int> next;
    for (const auto& m : got) {
      const std::string id = m->Message().substr(0, m->Message().find(' '));
      EXPECT_EQ(m->Message(), id + " " + Numbered(next[id]++));
    }
    for (const std::string& id : ids) EXPECT_EQ(next[id], kEach) << id;
  };
  expectInOrder(s.messages);
  for (const auto& r : readers) expectInOrder(r->received);
}

TEST(HostilePeers, APeerThatNeverReadsIsDroppedAtTheQueueBoundWhileTheOthersKeepUp) {
  constexpr int64_t kBound = 1 << 20;
  constexpr std::size_t kMessages = 1024;  // of 64 KiB: 64 MiB to each peer
  const std::string text(64 * 1024 - 10, 'q');
  ServerWithPeers s;
  s.server->SetMaxQueueSize(kBound);
  std::vector<std::unique_ptr<CountingReader>> readers;
  for (int i = 0; i < 2; ++i) {
    readers.push_back(std::make_unique<CountingReader>([&](std::size_t) { return text; }));
    ASSERT_TRUE(readers.back()->client.ConnectTo(s.port));
  }
  RawSocket stalled = RawSocket::Connect(s.port, 4096);  // connects and never reads
  ASSERT_TRUE(PumpUntil([&] { return s.server->GetAllClients().Count() == 3; }));
  const std::shared_ptr<CClient> stalledClient = s.ClientOf(stalled);

  const int64_t before = LiveHeapBytes();
  int64_t most = 0;
  std::size_t sentWhileConnected = 0;
  for (std::size_t i = 0; i < kMessages; ++i) {
    s.server->SendMessage(kBroadcastId, text);
    if (stalledClient->GetSocketState() == transport::state::kConnected) ++sentWhileConnected;
    ASSERT_TRUE(PumpUntil([&] {
      most = std::max(most, LiveHeapBytes() - before);
      return AllReached(readers, i + 1);
    }));
  }
  PumpUntil([] { return false; }, 50ms);
  for (auto& r : readers) {
    EXPECT_EQ(r->count, kMessages);
    EXPECT_EQ(r->wrong, 0u);
  }
  EXPECT_NE(stalledClient->GetSocketState(), transport::state::kConnected);
  EXPECT_LT(sentWhileConnected, kMessages);
  EXPECT_TRUE(stalled.WaitPeerClosed());
  // Unbounded, the stalled peer's queue would hold nearly all it was sent; bounded, the
  // server holds the bound, the frame in hand and what the readers have not yet taken.
  std::printf(
      "sent %zu MiB to each; heap growth at most %.1f MiB; stalled peer dropped after %zu\n",
      kMessages / 16, most / 1048576.0, sentWhileConnected);
  EXPECT_LT(most, 8 * kBound + 4 * static_cast<int64_t>(text.size()));
}

// The mirror case: a server that never reads what a client endpoint sends.
TEST(HostilePeers, AServerThatNeverReadsMakesTheClientDropTheConnectionAtItsQueueBound) {
  constexpr int64_t kBound = 1 << 20;
  FramePeer server;  // takes the connection and never reads
  const std::shared_ptr<CClientSocket> client = server.ConnectClient();
  client->SetMaxQueueSize(kBound);
  int closes = 0;
  int16_t closeCode = 0;
  client->SocketClose = [&](int16_t code, const std::string&) {
    ++closes;
    closeCode = code;
  };
  const std::string text(64 * 1024 - 10, 'q');
  const int64_t before = LiveHeapBytes();
  int64_t most = 0;
  int32_t refused = 0;
  std::size_t sent = 0;
  for (; sent < 1024 && refused == 0; ++sent) {  // up to 64 MiB
    try {
      client->SendMessage(1001, text);
    } catch (const Error& e) {
      refused = e.Number();
    }
    PumpPending();  // the queue goes out as far as the system takes it
    most = std::max(most, LiveHeapBytes() - before);
  }
  EXPECT_EQ(refused, transport::wsa::kConnectionAborted);
  EXPECT_LT(sent, 1024u);
  EXPECT_TRUE(PumpUntil([&] { return closes == 1; }));
  EXPECT_EQ(closeCode, transport::wsa::kConnectionAborted);
  EXPECT_NO_THROW(client->SendMessage(1001, "after"));  // not connected: nothing is sent
  std::printf("refused after %zu MiB; heap growth at most %.1f MiB\n", sent / 16, most / 1048576.0);
  EXPECT_LT(most, 8 * kBound);
  // The endpoint connects anew and works.
  FramePeer next;
  std::shared_ptr<CDataSet> unused;
  bool connected = false;
  client->SocketConnect = [&](int16_t code, const std::string&) { connected = code == 0; };
  client->Connect("127.0.0.1", next.Port());
  next.Accept();
  ASSERT_TRUE(PumpUntil([&] { return connected; }));
  client->SendMessage(1001, "after");
  ASSERT_TRUE(next.WaitForMessages(1));
  EXPECT_EQ(next.messages[0]->Message(), "after");
}

/// Sends pieces on a connection from a thread of its own, so the test's thread keeps the
/// endpoint at the other end going.
class Flooder {
 public:
  Flooder(RawSocket& peer, std::vector<std::string> pieces) {
    thread_ = std::thread([this, &peer, pieces = std::move(pieces)] {
      try {
        for (const std::string& piece : pieces) peer.SendAll(piece, 120s);
      } catch (const std::exception& e) {
        error_ = e.what();
      }
      done_ = true;
    });
  }
  ~Flooder() {
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_; }
  const std::string& Error() const { return error_; }

 private:
  std::string error_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

/// `total` bytes of random garbage cut into `piece`-byte sends: "<!" comes up now and then,
/// the frame end "!>" never, so every frame that garbage starts runs past the buffer limit.
std::vector<std::string> Garbage(std::size_t total, std::size_t piece, uint32_t seed) {
  std::mt19937 random(seed);
  std::string block(piece, '\0');
  for (char& c : block) c = static_cast<char>(random());
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '>' && block[(i + block.size() - 1) % block.size()] == '!') block[i] = '<';
  }
  return std::vector<std::string>(total / piece, block);
}

struct Flood {
  const char* name;
  std::function<std::vector<std::string>(int64_t limit)> pieces;
};

void PrintTo(const Flood& f, std::ostream* os) {
  *os << f.name;
}

class FloodingPeer : public ::testing::TestWithParam<Flood> {};

TEST_P(FloodingPeer, KeepsItsBufferBoundedAndItsLaterFramesAndTheOthersTrafficIntact) {
  constexpr int64_t kLimit = 64 * 1024;
  constexpr std::size_t kAfterFlood = 50, kOthers = 200;
  ServerWithPeers s;
  s.server->SetMaxBufferSize(kLimit);
  Timer raising = EventLoop::Current().Every(1ms, [&] { s.server->RaiseMessages(); });
  CountingReader other([](std::size_t i) { return Numbered(i); });
  ASSERT_TRUE(other.client.ConnectTo(s.port));

  std::vector<std::string> pieces = GetParam().pieces(kLimit);
  std::size_t flooded = 0;
  for (const std::string& p : pieces) flooded += p.size();
  // After the flood, frames of its own: they must all come through.
  std::string frames;
  for (std::size_t i = 0; i < kAfterFlood; ++i)
    frames += WireFrame(kFromPeerId, false, Numbered(i));
  pieces.push_back(frames);
  RawSocket peer = s.Connect();
  const std::shared_ptr<CClient> flooding = s.ClientOf(peer);
  Flooder flooder(peer, std::move(pieces));
  const std::string otherId = other.client.socket->GetClientID();

  const int64_t before = LiveHeapBytes();
  int64_t most = 0;
  int32_t largestBuffer = 0;
  std::size_t otherSent = 0;
  // The other peer talks both ways all the while: a message up, a broadcast down, each turn.
  Timer talking = EventLoop::Current().Every(1ms, [&] {
    if (otherSent == kOthers) return;
    other.client.socket->SendMessage(kBroadcastId, Numbered(otherSent));
    s.server->SendMessage(kBroadcastId, Numbered(otherSent), otherId);
    ++otherSent;
  });
  const auto fromFlooder = [&] {
    std::size_t n = 0;
    for (const auto& m : s.messages) n += m->FromClient() == flooding->GetClientID();
    return n;
  };
  ASSERT_TRUE(PumpUntil(
      [&] {
        most = std::max(most, LiveHeapBytes() - before);
        largestBuffer = std::max(largestBuffer, flooding->GetMessageBufferSize());
        return flooder.Done() && fromFlooder() >= kAfterFlood && other.count >= kOthers &&
               s.messages.size() >= kAfterFlood + kOthers;
      },
      120s))
      << "flooder done " << flooder.Done() << " " << flooder.Error() << ", its frames "
      << fromFlooder() << ", other " << other.count << ", server " << s.messages.size();
  PumpUntil([] { return false; }, 50ms);
  EXPECT_EQ(flooder.Error(), "");

  // Exactly the flooder's frames after the flood, in order, and the other peer's messages.
  std::size_t fromIt = 0, fromOther = 0;
  for (const auto& m : s.messages) {
    if (m->FromClient() == otherId) {
      EXPECT_TRUE(m->Message() == Numbered(fromOther++)) << m->Message().size() << " bytes";
    } else {
      EXPECT_EQ(m->FromClient(), flooding->GetClientID());
      EXPECT_TRUE(m->Message() == Numbered(fromIt++)) << m->Message().size() << " bytes";
    }
  }
  EXPECT_EQ(fromIt, kAfterFlood);
  EXPECT_EQ(fromOther, kOthers);
  EXPECT_EQ(other.count, kOthers);
  EXPECT_EQ(other.wrong, 0u);
  EXPECT_EQ(flooding->GetSocketState(), transport::state::kConnected);
  EXPECT_EQ(flooding->GetMessageBufferSize(), 0);
  EXPECT_LT(largestBuffer, kLimit);
  std::printf("%s: %zu MiB flooded; partial frame at most %d bytes; heap growth at most %.1f MiB\n",
              GetParam().name, flooded >> 20, largestBuffer, most / 1048576.0);
  // A few reads' worth of bytes (at most 4 MiB each) and the held frame, far below the flood.
  EXPECT_LT(most, 32 << 20);
}

const Flood kFloods[] = {
    {"Garbage",
     [](int64_t limit) {
       // Garbage may end inside a frame it started: bytes without a frame mark, as many as the
       // limit, resynchronise the buffer before the valid frames.
       std::vector<std::string> pieces = Garbage(100 << 20, 1 << 20, 7);
       pieces.push_back(std::string(static_cast<std::size_t>(limit), '.'));
       return pieces;
     }},
    {"UnterminatedFrame",
     [](int64_t) {
       // One frame that never ends within the limit; its end comes 100 MB later.
       std::vector<std::string> pieces = {"<!010010"};
       for (int i = 0; i < 100; ++i) pieces.push_back(std::string(1 << 20, 'x'));
       pieces.push_back("!>");
       return pieces;
     }},
};

INSTANTIATE_TEST_SUITE_P(Floods, FloodingPeer, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<Flood>& info) {
                           return std::string(info.param.name);
                         });

// The mirror case: a server that floods a client endpoint.
class FloodingServer : public ::testing::TestWithParam<Flood> {};

TEST_P(FloodingServer, KeepsTheClientsBufferBoundedAndItsLaterFramesAndCallsIntact) {
  constexpr int64_t kLimit = 64 * 1024;
  constexpr std::size_t kAfterFlood = 50;
  FramePeer server;  // the server, played by the test
  const std::shared_ptr<CClientSocket> client = server.ConnectClient();
  client->SetMaxBufferSize(kLimit);
  std::size_t count = 0, wrong = 0;
  client->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    if (m->Message() != Numbered(count++)) ++wrong;
  };
  std::vector<std::string> pieces = GetParam().pieces(kLimit);
  std::string frames;
  for (std::size_t i = 0; i < kAfterFlood; ++i) frames += Frame(kFromPeerId, Numbered(i));
  pieces.push_back(frames);

  const int64_t before = LiveHeapBytes();
  int64_t most = 0;
  int32_t largestBuffer = 0;
  {
    Flooder flooder(server.Socket(), std::move(pieces));
    ASSERT_TRUE(PumpUntil(
        [&] {
          most = std::max(most, LiveHeapBytes() - before);
          largestBuffer = std::max(largestBuffer, client->GetMessageBufferSize());
          return flooder.Done() && count >= kAfterFlood;
        },
        120s))
        << flooder.Error() << ", " << count << " frames";
    EXPECT_EQ(flooder.Error(), "");
  }
  PumpUntil([] { return false; }, 50ms);
  EXPECT_EQ(count, kAfterFlood);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(client->GetMessageBufferSize(), 0);
  EXPECT_LT(largestBuffer, kLimit);
  EXPECT_LT(most, 32 << 20);
  // The connection serves calls as before.
  Timer answering = server.AnswerCalls([](CRPC& call) { call.SetReturnString("still here"); });
  std::shared_ptr<CDataSet> returned;
  EXPECT_EQ(client->RPC(7, 10, returned), "still here");
  std::printf("%s at a client: partial frame at most %d bytes; heap growth at most %.1f MiB\n",
              GetParam().name, largestBuffer, most / 1048576.0);
}

INSTANTIATE_TEST_SUITE_P(Floods, FloodingServer, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<Flood>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
