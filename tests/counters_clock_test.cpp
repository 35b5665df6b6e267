// Counters that say what happened, and the call identity's clock beside the process's other
// users of the C library's local time. Real loopback sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rpc_clock.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/recording_client.h"
#include "support/server_peers.h"
#include "tolvern/tolvern.h"

using namespace tolvern;
using namespace tolvern::test;

namespace {

// A send that sends nothing (the connection has closed, or the text is empty) counts no
// message out, at the server's connection and at a client endpoint alike.
TEST(Counters, ASendThatSendsNothingCountsNoMessage) {
  ServerWithPeers s;
  RawSocket peer = s.Connect();
  const std::shared_ptr<CClient> connection = s.ClientOf(peer);
  connection->SendMessage("<!010010sent!>");
  connection->SendMessage("");  // nothing to send
  EXPECT_EQ(s.server->GetStatistics().messagesOut, 1);
  peer.Close();
  ASSERT_TRUE(PumpUntil([&] { return connection->GetSocketState() != socket_state::kConnected; }));
  connection->SendMessage("<!010010not sent!>");  // closed: nothing is sent, nothing raised
  EXPECT_EQ(s.server->GetStatistics().messagesOut, 1);
  EXPECT_EQ(s.server->GetStatistics().connections.at(0).messagesOut, 1);

  RecordingClient client;
  client.socket->SendMessage(1001, "idle");  // not connected yet
  ASSERT_TRUE(client.ConnectTo(s.port));
  client.socket->SendMessage(1001, "sent");
  client.socket->CloseSocket();
  client.socket->SendMessage(1001, "closed");
  EXPECT_EQ(client.socket->GetStatistics().messagesOut, 1);
}

// The clock reads the local time with the reentrant call: a thread of the host using
// std::localtime meanwhile shares no buffer with it (ThreadSanitizer reports the race such a
// shared buffer is), and the reading is the time of day.
TEST(Clock, ReadsTheLocalTimeBesideAnotherThreadsLocaltime) {
  std::atomic<bool> stop{false};
  std::thread host([&] {
    while (!stop) {
      const std::time_t now = std::time(nullptr);
      if (const std::tm* local = std::localtime(&now)) {
        EXPECT_LE(local->tm_hour, 23);
      }
    }
  });
  std::vector<float> readings;
  for (int i = 0; i < 20; ++i) {
    // A new thread each time: each looks the local time up afresh (a thread keeps it for the
    // rest of the second).
    std::thread([&] { readings.push_back(detail::SecondsSinceMidnight()); }).join();
  }
  stop = true;
  host.join();

  const std::time_t now = std::time(nullptr);
  std::tm local{};
  local = *std::localtime(&now);  // only this thread now
  const int expected = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  for (const float reading : readings) {
    const double late = expected - static_cast<double>(reading);
    // std::time may read a coarse clock a few milliseconds behind the precise one the reading
    // comes from, so a reading just past a second can stand up to a second "ahead".
    EXPECT_TRUE((late >= -2 && late < 60) || late < -86000) << reading << " at " << expected;
  }
}

}  // namespace
