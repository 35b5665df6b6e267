// Work an endpoint posts to its thread's loop never reaches what came after the thing it names:
// a close posted for one connection is not raised for the next one (whatever address the new
// one's objects get), and nothing is posted to a thread's loop once it is gone. Real loopback
// sockets, but for the one case that needs an instance made in a given place.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "support/fake_socket.h"
#include "support/ports.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "tolvern/tolvern.h"
#include "transport/socketx.h"

using namespace tolvern;
using namespace tolvern::test;

namespace {

// The outgoing bound closes a connection and posts its SocketClose; the host then connects
// twice in the same turn, and the second connection's instance is made where the first one's
// was (the fake socket hands out the memory freed last, as an allocator may). The close belongs
// to the first connection and is not raised for the second. A fake socket: a real one cannot
// make the allocator put an instance in a given place.
TEST(PostedWork, ABoundsCloseIsNotRaisedForALaterConnection) {
  FakeSockets fakes;
  auto client = CClientSocket::Create();
  int closes = 0;
  client->SocketClose = [&](int16_t, const std::string&) { ++closes; };
  client->Connect("10.0.0.1", 5000);
  FakeSocket* const first = &fakes.Last();
  first->state = transport::state::kConnected;
  first->RaiseConnect(0);
  first->traffic.queued = 100;
  client->SetMaxQueueSize(10);  // past it: closed at once, SocketClose(10053) follows
  client->Connect("10.0.0.1", 5000);
  client->Connect("10.0.0.1", 5000);
  ASSERT_EQ(&fakes.Last(), first);  // the third instance where the first was
  PumpPending();
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(client->GetStatistics().closedAtQueueBound, 1);
}

// A server endpoint that outlives its thread's loop (held in a thread_local made before the
// loop, as one held in a static outlives the main thread's): its connection, holding a partial
// frame large enough that freeing it asks for the memory to go back to the system, goes after
// the loop, and nothing is posted to the loop that is gone.
TEST(PostedWork, AConnectionReleasedAfterItsThreadsLoopPostsNothing) {
  std::promise<int> listening;
  std::atomic<bool> held{false};
  std::thread serving([&] {
    thread_local std::shared_ptr<CServerSocket> outlives;  // made first: destroyed last
    outlives = CServerSocket::Create();
    const int port = StartOnFreePort([&](int p) { outlives->Listen("127.0.0.1", p); });
    listening.set_value(port);
    PumpUntil([&] { return outlives->GetStatistics().heldBytes >= (17 << 20); },
              std::chrono::seconds(60));
    held = true;
  });  // the thread ends: its loop goes, then the endpoint with the connection
  RawSocket peer = RawSocket::Connect(listening.get_future().get());
  const std::string partial = "<!010010" + std::string(18 << 20, 'p');  // never ends
  std::size_t sent = 0;
  while (!held && sent < partial.size()) {
    const std::size_t piece = std::min<std::size_t>(1 << 20, partial.size() - sent);
    try {
      peer.SendAll(std::string_view(partial).substr(sent, piece), std::chrono::seconds(30));
    } catch (const std::runtime_error&) {  // the endpoint went meanwhile
      break;
    }
    sent += piece;
  }
  serving.join();
  EXPECT_TRUE(held);
}

}  // namespace
