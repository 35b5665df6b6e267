// Memory that send queues share: the chunk short broadcasts are written into never moves or
// changes size while queues hold slices of it, and a message sent in pieces passes the outgoing
// bound as one message without any setting being rewritten for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_setup.h"
#include "support/fake_socket.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/server_peers.h"
#include "support/traffic.h"
#include "tolvern/tolvern.h"
#include "transport/socketx.h"

using namespace tolvern;
using namespace tolvern::test;

namespace {

/// Fake connections on a fake listener, peers 10.0.0.7:1 and up. A fake socket: what a queue is
/// handed must be seen as it was handed, which a real socket does not show.
struct FakePeers {
  explicit FakePeers(int count)
      : setup([this](FakeSocket& s) {
          s.remoteAddress = "10.0.0.7";
          s.remotePort = static_cast<int16_t>(++port);
        }) {
    server->Listen("127.0.0.1", 5000);
    FakeSocket& listener = fakes.Last();
    for (int i = 0; i < count; ++i) {
      listener.RaiseAccept(10 + i, 0);
      peers.push_back(&fakes.Last());
    }
  }

  FakeSockets fakes;
  int port = 0;
  FakeSetup setup;
  std::shared_ptr<CServerSocket> server = CServerSocket::Create();
  std::vector<FakeSocket*> peers;
};

// Enough short broadcasts to fill several chunks: each chunk a queue was handed keeps its place
// and its size, and the bytes each queue was handed stay as they were.
TEST(SharedBuffers, ShortBroadcastsShareChunksThatNeverMove) {
  FakePeers f(3);
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = "broadcast " + std::to_string(i) + " " + std::string(50, 'b');
    f.server->SendMessage(1001, text);
    expected += WireFrame(1001, true, text);
  }
  for (const FakeSocket* peer : f.peers) {
    ASSERT_EQ(peer->sharedRuns.size(), 3000u);
    std::string got;
    for (const FakeSocket::SharedRun& run : peer->sharedRuns) {
      EXPECT_EQ(run.chunk->data(), run.data);
      ASSERT_EQ(run.chunk->size(), run.size);
      EXPECT_EQ(run.chunk->substr(run.offset, run.bytes.size()), run.bytes);
      got += run.bytes;
    }
    EXPECT_EQ(got, expected);
    EXPECT_NE(peer->sharedRuns.front().chunk, peer->sharedRuns.back().chunk);  // several chunks
  }
}

// A message sent in pieces, by either endpoint, to one connection or to all: the pieces after the
// first continue it past the outgoing bound without the bound being written for them.
TEST(SharedBuffers, AMessageInPiecesRewritesNoSetting) {
  struct PacketSizeGuard {
    PacketSizeGuard() { CClientSocket::Create()->SetMaxPacketSize(10); }
    ~PacketSizeGuard() { CClientSocket::Create()->SetMaxPacketSize(0); }
  } packets;
  const std::string text(100, 'p');  // eleven pieces

  FakePeers f(2);
  for (FakeSocket* peer : f.peers) peer->calls.clear();
  f.server->SendMessage(1001, text, "10.0.0.7:1");
  f.server->SendMessage(1001, text);
  for (const FakeSocket* peer : f.peers) {
    EXPECT_EQ(std::count(peer->calls.begin(), peer->calls.end(), "MaxQueueSize"), 0);
    EXPECT_EQ(peer->maxQueueSize, 0);
  }

  auto client = CClientSocket::Create();
  client->Connect("10.0.0.1", 5000);
  FakeSocket& connection = f.fakes.Last();
  connection.state = transport::state::kConnected;
  connection.RaiseConnect(0);
  connection.calls.clear();
  client->SendMessage(1001, text);
  EXPECT_EQ(std::count(connection.calls.begin(), connection.calls.end(), "MaxQueueSize"), 0);
  EXPECT_EQ(connection.maxQueueSize, 0);
  EXPECT_EQ(std::count(connection.calls.begin(), connection.calls.end(), "Write"), 11);
}

// Over loopback, to a peer that reads only afterwards: a message far longer than the bound (and
// than the system's buffers), in pieces queued in one call while the backlog before it was
// within the bound, is taken whole and leaves whole.
TEST(SharedBuffers, AMessageInPiecesPassesTheBoundAsOneMessage) {
  RawListener listener = RawListener::Open();
  auto client = CClientSocket::Create();
  int connected = -1;
  client->SocketConnect = [&](int16_t code, const std::string&) { connected = code; };
  client->Connect("127.0.0.1", listener.Port());
  ASSERT_TRUE(PumpUntil([&] { return connected != -1; }));
  ASSERT_EQ(connected, 0);
  RawSocket peer = listener.Accept();
  client->SetMaxQueueSize(1 << 20);
  const std::string text = Pattern(32 << 20, 4);
  ASSERT_NO_THROW(client->SendMessage(1001, text));  // 34 pieces, queued at once
  EXPECT_GT(client->GetStatistics().queuedBytes, 1 << 20);
  const std::string frame = WireFrame(1001, false, text);
  EXPECT_EQ(ReceiveBytes(peer, frame.size()), frame);
  EXPECT_EQ(client->GetStatistics().closedAtQueueBound, 0);
}

}  // namespace
