// When SocketX raises its events: never inside the call that caused them, never after the
// instance is released, not while their bit of the event mask is clear; handlers that run the
// loop nested, handler errors kept by the instance while a host's exceptions pass, and the
// factory a test replaces with fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_matchers.h"
#include "support/fake_socket.h"
#include "support/ports.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/transport_fixture.h"
#include "tolvern/event_loop.h"
#include "transport/socketx.h"
#include "transport/wsa_errors.h"

using namespace std::chrono_literals;
using tolvern::Error;
using tolvern::EventLoop;
using tolvern::test::PumpUntil;
using tolvern::test::RawListener;
using tolvern::test::RawSocket;
using tolvern::test::TransportTest;
using tolvern::transport::NewSocket;
using tolvern::transport::SocketX;
namespace st = tolvern::transport::state;
namespace wsa = tolvern::transport::wsa;
namespace events = tolvern::transport::events;

namespace {

TEST_F(TransportTest, EventsNeverArriveInsideTheCallThatCausedThem) {
  int inCall = 0;
  std::vector<std::string> seen;
  const auto op = [&inCall](const std::function<void()>& f) {
    ++inCall;
    f();
    --inCall;
  };
  const auto watch = [&](SocketX& s, const std::string& who) {
    s.Accept = [&, who, adopt = s.Accept](int32_t handle, int16_t code) {
      EXPECT_EQ(inCall, 0) << who << " Accept";
      seen.push_back(who + " Accept");
      if (adopt) adopt(handle, code);
    };
    s.Done = [&, who](int32_t op, int16_t) {
      EXPECT_EQ(inCall, 0) << who << " Done";
      seen.push_back(who + " Done " + std::to_string(op));
    };
    s.Connect = [&, who](int16_t code) {
      EXPECT_EQ(inCall, 0) << who << " Connect";
      seen.push_back(who + " Connect " + std::to_string(code));
    };
    s.Close = [&, who](int16_t code) {
      EXPECT_EQ(inCall, 0) << who << " Close";
      seen.push_back(who + " Close " + std::to_string(code));
    };
    s.Send = [&, who](int16_t) {
      EXPECT_EQ(inCall, 0) << who << " Send";
      seen.push_back(who + " Send");
    };
  };
  const auto saw = [&](const std::string& what) {
    return PumpUntil([&] { return std::find(seen.begin(), seen.end(), what) != seen.end(); });
  };

  // Listen -> Done 5; ConnectTo -> Connect (refused, then accepted); Write -> Send.
  op([&] { StartListener(); });
  watch(*listener, "listener");
  ASSERT_TRUE(saw("listener Done 5"));
  client = NewSocket();
  watch(*client, "client");
  op([&] {
    client->Create();
    client->ConnectTo("127.0.0.1", static_cast<int16_t>(tolvern::test::PickFreePort()));
  });
  ASSERT_TRUE(saw("client Connect 10061"));
  op([&] {
    client->Create();
    client->ConnectTo("127.0.0.1", static_cast<int16_t>(port));
  });
  ASSERT_TRUE(saw("client Connect 0"));
  ASSERT_TRUE(PumpUntil([&] { return server != nullptr; }));
  watch(*server, "server");
  op([&] { client->Write("ping"); });
  ASSERT_TRUE(saw("client Send"));

  // A Read that finds the end of the stream -> Close after it.
  server->Receive = [&](int16_t) { EXPECT_EQ(inCall, 0) << "server Receive"; };  // reads later
  op([&] { client->Disconnect(); });
  EventLoop::Current().RunFor(20ms);
  op([&] { server->Read(); });  // "ping"
  EXPECT_EQ(server->ReceivedText(), "ping");
  op([&] { server->Read(); });  // the end of the stream
  EXPECT_EQ(server->State(), st::kClosed);
  ASSERT_TRUE(saw("server Close 0"));

  // Disconnect of a listener -> Done 3.
  op([&] { listener->Disconnect(); });
  ASSERT_TRUE(saw("listener Done 3"));
}

TEST_F(TransportTest, ReleasedInstanceRaisesNothingAfterwards) {
  int raised = 0;
  const auto watch = [&raised](SocketX& s) {
    s.Accept = [&raised](int32_t, int16_t) { ++raised; };
    s.Done = [&raised](int32_t, int16_t) { ++raised; };
    s.Receive = [&raised](int16_t) { ++raised; };
    s.Connect = [&raised](int16_t) { ++raised; };
    s.Close = [&raised](int16_t) { ++raised; };
    s.Send = [&raised](int16_t) { ++raised; };
  };

  // A listener released with its Done pending, and a connecting client with its Connect pending.
  StartListener();
  watch(*listener);
  onAccept = [](int32_t) {};
  client = NewSocket();
  watch(*client);
  client->Create();
  client->ConnectTo("127.0.0.1", static_cast<int16_t>(port));
  listener.reset();
  client.reset();
  EventLoop::Current().RunFor(30ms);
  EXPECT_EQ(raised, 0);

  // A connection released with a Send pending while data arrives and its peer closes.
  RawListener raw = RawListener::Open();
  client = NewSocket();
  client->Create();
  client->ConnectTo("127.0.0.1", static_cast<int16_t>(raw.Port()));
  ASSERT_TRUE(PumpUntil([&] { return client->State() == st::kConnected; }));
  watch(*client);
  RawSocket peer = raw.Accept();
  client->Write("pending");
  peer.SendAll("arriving");
  peer.Close();
  client.reset();
  EventLoop::Current().RunFor(30ms);
  EXPECT_EQ(raised, 0);

  // An instance released by its own handler gets no further event of that arrival.
  onAccept = nullptr;
  ConnectPair();
  int receives = 0;
  int closes = 0;
  server->Receive = [&](int16_t) {
    ++receives;
    server.reset();
  };
  server->Close = [&](int16_t) { ++closes; };
  client->Write("one");
  client->Disconnect();
  ASSERT_TRUE(PumpUntil([&] { return receives == 1; }));
  EventLoop::Current().RunFor(30ms);
  EXPECT_EQ(receives, 1);
  EXPECT_EQ(closes, 0);
}

TEST_F(TransportTest, EventMaskSuppressesEventsWhoseBitIsClear) {
  ConnectPair();
  int sends = 0;
  std::string arrived;
  client->Send = [&](int16_t) { ++sends; };
  Collect(*server, arrived);
  client->EventMask(events::kAll & ~events::kSend);
  client->Write("quiet");
  ASSERT_TRUE(PumpUntil([&] { return arrived == "quiet"; }));
  EventLoop::Current().RunFor(10ms);
  EXPECT_EQ(sends, 0);
  client->EventMask(events::kAll);
  client->Write("loud");
  EXPECT_TRUE(PumpUntil([&] { return sends == 1; }));
}

TEST_F(TransportTest, HandlersRunTheLoopNestedOnTheSameConnection) {
  // A call waits for its reply inside the Receive handler of the previous call's reply, three
  // deep, as nested remote calls do.
  ConnectPair();
  server->Receive = [&](int16_t) {
    server->Read();
    server->Write("re:" + server->ReceivedText());
  };
  std::string arrived;
  int depth = 0;
  int deepest = 0;
  std::function<void(int)> call = [&](int n) {
    ++depth;
    deepest = std::max(deepest, depth);
    const std::string reply = "re:c" + std::to_string(n) + ";";
    client->Write("c" + std::to_string(n) + ";");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (arrived.find(reply) == std::string::npos && std::chrono::steady_clock::now() < until) {
      EventLoop::Current().RunOne(10ms);
    }
    EXPECT_NE(arrived.find(reply), std::string::npos) << reply;
    --depth;
  };
  int next = 2;
  client->Receive = [&](int16_t) {
    client->Read();
    arrived += client->ReceivedText();
    if (next <= 3 && arrived.find("re:c" + std::to_string(next - 1) + ";") != std::string::npos) {
      call(next++);
    }
  };
  call(1);
  EXPECT_EQ(deepest, 3);
  EXPECT_EQ(arrived, "re:c1;re:c2;re:c3;");
}

TEST_F(TransportTest, HandlerErrorsReturnToTheComponentAndHostExceptionsPassThrough) {
  RawSocket peer = ConnectRawPeer();
  std::string arrived;
  std::string mode = "library error";
  server->Receive = [&](int16_t) {
    server->Read();
    arrived += server->ReceivedText();
    if (mode == "library error") throw Error(457, "Tolvern", "This key is already associated");
    if (mode == "host exception") throw std::runtime_error("host's own");
  };
  peer.SendAll("a");
  ASSERT_TRUE(PumpUntil([&] { return arrived == "a"; }));  // nothing came out of the loop
  ASSERT_TRUE(server->LastHandlerError().has_value());
  EXPECT_EQ(server->LastHandlerError()->Number(), 457);

  mode = "host exception";
  peer.SendAll("b");
  EXPECT_THROW(PumpUntil([&] { return false; }, 5s), std::runtime_error);
  EXPECT_EQ(arrived, "ab");

  mode = "";  // the connection goes on receiving
  peer.SendAll("c");
  EXPECT_TRUE(PumpUntil([&] { return arrived == "abc"; }));
}

TEST_F(TransportTest, FactoryCanBeReplacedForTests) {
  {
    tolvern::test::FakeSockets fakes;
    std::unique_ptr<SocketX> s = NewSocket();
    ASSERT_EQ(fakes.live.size(), 1u);
    EXPECT_EQ(&fakes.Last(), s.get());
    fakes.Last().failures.emplace("Write", tolvern::transport::SocketError(wsa::kConnectionReset));
    EXPECT_TOLVERN_ERROR(s->Write("x"), wsa::kConnectionReset);
    EXPECT_EQ(fakes.Last().calls, std::vector<std::string>{"Write"});
    s.reset();
    EXPECT_TRUE(fakes.live.empty());
  }
  // Restored: a real instance again.
  EXPECT_EQ(dynamic_cast<tolvern::test::FakeSocket*>(NewSocket().get()), nullptr);
}

}  // namespace
