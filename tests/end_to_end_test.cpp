// Client and server endpoints talking over loopback on one thread, as a host runs them: the IDs
// both sides agree on, messages and data sets both ways (also frames longer than the maximum
// packet size), broadcasts, the call of the walk-through and one nobody answers, the CPU a
// waiting call leaves alone, and threads that each run their own endpoints.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/error_matchers.h"
#include "support/process_stats.h"
#include "support/pump.h"
#include "support/server_peers.h"
#include "tolvern/tolvern.h"

using namespace tolvern;
using namespace std::chrono_literals;
using tolvern::test::PumpUntil;

namespace {

std::shared_ptr<CDataSet> OneRow(const std::string& column, const std::string& value) {
  auto ds = std::make_shared<CDataSet>();
  auto row = std::make_shared<CDataRow>();
  row->AddColumn(column, value);
  ds->AddRow(row);
  return ds;
}

/// A connected client endpoint and the messages it raised.
struct Client {
  std::shared_ptr<CClientSocket> socket = CClientSocket::Create();
  std::vector<std::shared_ptr<CMessage>> received;
  int16_t connectCode = -1;
  bool connected = false;
};

/// A server endpoint on 127.0.0.1 at a free port whose host keeps RaiseMessages going with a loop
/// timer (so also while a client of the same thread waits for a call), and its clients.
class Network {
 public:
  ~Network() {
    raising.Stop();
    clients.clear();
    test::PumpPending();
  }

  /// Connects a new client and pumps until both ends know of the connection.
  Client& Connect() {
    auto client = std::make_unique<Client>();
    Client& c = *client;
    c.socket->SocketConnect = [&c](int16_t code, const std::string&) {
      c.connectCode = code;
      c.connected = true;
    };
    c.socket->SocketMSGReceive = [&c](const std::shared_ptr<CMessage>& m) {
      c.received.push_back(m);
    };
    const std::size_t before = accepted.size();
    c.socket->Connect("127.0.0.1", port);
    EXPECT_TRUE(PumpUntil([&] { return c.connected && accepted.size() > before; }));
    clients.push_back(std::move(client));
    return c;
  }

  test::ServerWithPeers site;  // listening; records SocketAccept and SocketMSGReceive
  CServerSocket& server = *site.server;
  const int port = site.port;
  std::vector<std::string>& accepted = site.accepted;
  std::vector<std::shared_ptr<CMessage>>& serverReceived = site.messages;
  std::vector<std::unique_ptr<Client>> clients;
  Timer raising = EventLoop::Current().Every(1ms, [this] { server.RaiseMessages(); });
};

/// Restores the thread's maximum packet size after a test that changes it.
struct PacketSizeGuard {
  ~PacketSizeGuard() { CClientSocket::Create()->SetMaxPacketSize(0); }
};

TEST(EndToEnd, BothEndsAgreeOnTheConnectionsIds) {
  Network net;
  for (int i = 0; i < 3; ++i) {
    Client& c = net.Connect();
    EXPECT_EQ(c.connectCode, 0);
    EXPECT_EQ(c.socket->GetServerID(), "127.0.0.1:" + std::to_string(net.port));
    EXPECT_EQ(c.socket->GetClientID(), net.accepted.back());
    EXPECT_TRUE(net.server.GetAllClients().Contains(c.socket->GetClientID()));
  }
}

TEST(EndToEnd, MessagesAndDataSetsBothWaysAlsoBeyondTheMaximumPacketSize) {
  PacketSizeGuard restore;
  Network net;
  Client& c = net.Connect();
  net.server.SetMaxPacketSize(1000);  // every endpoint of the thread cuts its frames to this
  const std::string big(5000, 'b');

  c.socket->SendMessage(1001, "small");
  c.socket->SendMessage(1002, big);
  c.socket->SendMessageObject(1003, OneRow("From", "client"));
  ASSERT_TRUE(PumpUntil([&] { return net.serverReceived.size() == 3; }));
  EXPECT_EQ(net.serverReceived[0]->Message(), "small");
  EXPECT_EQ(net.serverReceived[1]->Message(), big);
  ASSERT_NE(net.serverReceived[2]->DataSet(), nullptr);
  EXPECT_EQ(net.serverReceived[2]->DataSet()->GetRow(1)->GetColumnValue("From"), "client");
  for (const auto& m : net.serverReceived) EXPECT_EQ(m->FromClient(), c.socket->GetClientID());

  const std::string id = c.socket->GetClientID();
  net.server.SendMessage(1001, "small", id);
  net.server.SendMessage(1002, big, id);
  net.server.SendMessageObject(1003, OneRow("From", "server"), id);
  ASSERT_TRUE(PumpUntil([&] { return c.received.size() == 3; }));
  EXPECT_EQ(c.received[0]->Message(), "small");
  EXPECT_EQ(c.received[1]->Message(), big);
  ASSERT_NE(c.received[2]->DataSet(), nullptr);
  EXPECT_EQ(c.received[2]->DataSet()->GetRow(1)->GetColumnValue("From"), "server");
  for (const auto& m : c.received) EXPECT_EQ(m->FromClient(), c.socket->GetServerID());
  EXPECT_EQ(c.socket->GetMessageBufferSize(), 0);
}

TEST(EndToEnd, BroadcastReachesTheOtherClientsButNotItsSender) {
  Network net;
  Client& a = net.Connect();
  Client& b = net.Connect();
  Client& c = net.Connect();
  a.socket->SendMessage(1001, "to all", true);
  ASSERT_TRUE(PumpUntil([&] { return b.received.size() == 1 && c.received.size() == 1; }));
  for (Client* other : {&b, &c}) {
    EXPECT_EQ(other->received[0]->Message(), "to all");
    EXPECT_TRUE(other->received[0]->Broadcast());
  }
  ASSERT_EQ(net.serverReceived.size(), 1u);  // the server host sees it as well
  // A message sent to all after the relay arrives behind it on every connection: once the
  // sender has it, the sender would also have had the relay.
  net.server.SendMessage(1002, "after");
  ASSERT_TRUE(PumpUntil([&] { return a.received.size() == 1; }));
  EXPECT_EQ(a.received[0]->Message(), "after");
}

TEST(EndToEnd, CallSevenWithAAnd12ReturnsTheServersResults) {
  Network net;
  Client& c = net.Connect();
  std::string sender;
  net.server.SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
    sender = call->RPCSender();
    if (call->RPCID() != 7 || !call->ParamValues() || call->ParamValues()->Count() != 2) return;
    call->SetReturnString(call->ParamValues()->Item(1) + "/" + call->ParamValues()->Item(2));
    call->SetReturnDataSet(OneRow("Result", "twelve"));
    net.server.ReplyRPC(call);
  };
  std::shared_ptr<CDataSet> returned;
  EXPECT_EQ(c.socket->RPC(7, 10, returned, "a", 12), "a/12");
  ASSERT_NE(returned, nullptr);
  EXPECT_EQ(returned->GetRow(1)->GetColumnValue("Result"), "twelve");
  EXPECT_EQ(sender, c.socket->GetClientID());
}

TEST(EndToEnd, UnansweredCallTimesOutWithoutSpinning) {
  Network net;
  Client& c = net.Connect();
  int requests = 0;
  net.server.SocketRPCReceive = [&](const std::shared_ptr<CRPC>&) { ++requests; };

  const auto before = tolvern::test::ThreadCpuTime();
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<CDataSet> returned;
  EXPECT_TOLVERN_ERROR_TEXT(
      c.socket->RPC(7, 1, returned), -2147171502,
      "RPC waiting for results time expired - Tolvern.DLL->CClientSocket.GetRPCReturn() - "
      "Tolvern.DLL->CClientSocket.RPC()");
  const auto wall = std::chrono::steady_clock::now() - start;
  const auto cpu = tolvern::test::ThreadCpuTime() - before;
  EXPECT_EQ(requests, 1);  // the request did reach the server host
  EXPECT_GE(wall, 1s);
  // Waiting sleeps in the loop: the thread's CPU time stays a small part of the wall time,
  // though the server host's timer keeps waking it every millisecond.
  EXPECT_LT(cpu * 4, wall) << "CPU " << std::chrono::duration<double>(cpu).count() << " s";
}

TEST(EndToEnd, TheWaitsPollingPhaseIsASettingOfAtMost200us) {
  Network net;
  Client& c = net.Connect();
  net.server.SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
    call->SetReturnString(call->ParamValues()->Item(1));
    net.server.ReplyRPC(call);
  };
  std::shared_ptr<CDataSet> returned;
  for (const auto poll : {0us, 1us, 200us, -1us}) {  // -1: the default
    c.socket->SetRPCPollTime(poll);
    EXPECT_EQ(c.socket->RPC(7, 10, returned, "p"), "p") << poll.count() << " us";
  }
  EXPECT_TOLVERN_ERROR_TEXT(c.socket->SetRPCPollTime(201us), 5,
                            "Invalid procedure call or argument - "
                            "Tolvern.DLL->CClientSocket.SetRPCPollTime()");
  EXPECT_EQ(c.socket->RPC(7, 10, returned, "still"), "still");
}

TEST(EndToEnd, ThreadsRunTheirOwnEndpointsApart) {
  constexpr int kThreads = 2;
  constexpr int kMessages = 20;
  struct Outcome {
    int received = 0;
    int foreign = 0;
    bool completed = false;
  };
  Outcome outcomes[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &outcomes] {
      Outcome& out = outcomes[t];
      const std::string tag = "thread " + std::to_string(t);
      Network net;
      Client& a = net.Connect();
      Client& b = net.Connect();
      for (int i = 0; i < kMessages; ++i) {
        a.socket->SendMessage(1001, tag, true);  // the server and b get it
        net.server.SendMessage(1002, tag);       // a and b get it
      }
      const auto all = [&] {
        return net.serverReceived.size() == kMessages && a.received.size() == kMessages &&
               b.received.size() == 2 * kMessages;
      };
      out.completed = PumpUntil(all);
      for (const auto* list : {&net.serverReceived, &a.received, &b.received}) {
        for (const auto& m : *list) {
          ++out.received;
          if (m->Message() != tag) ++out.foreign;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const Outcome& out : outcomes) {
    EXPECT_TRUE(out.completed);
    EXPECT_EQ(out.received, 4 * kMessages);
    EXPECT_EQ(out.foreign, 0);
  }
}

}  // namespace
