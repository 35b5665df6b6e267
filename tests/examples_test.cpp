// Smoke tests of the demo, the README's quick start and the examples, each started as a process
// on a free port the way a user runs it, its output checked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "messages/frame_buffer.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/raw_tcp.h"
#include "support/server_peers.h"
#include "tolvern/event_loop.h"
#include "tolvern/message.h"
#include "tolvern/rpc.h"
#include "tolvern/server_socket.h"

using namespace std::chrono_literals;
using tolvern::test::Process;
using tolvern::test::RawSocket;
using Lines = std::vector<std::string>;

#ifdef TOLVERN_DEMO

namespace {

// Calls a peer can send that an example must survive: no parameter field, a value holding a
// data set separator, a value the reply's stream would refuse ("a\,"), odd call numbers, a
// number that does not fit, an ID-1 text that is no call, a broadcast call; then an ordinary
// call. The example answers what it can; the calls under kMustAnswer show it kept going.
const std::string kSep = "{\\,\\}";
std::string Call(const std::string& id, const std::string& guid, const std::string& params,
                 bool broadcast = false) {
  return tolvern::test::WireFrame(1, broadcast,
                                  id + kSep + guid + kSep + params + kSep + kSep + kSep);
}
std::string HostileCalls() {
  return Call("7", "900001", "") + Call("7", "900002", "a\\F;\\b\\,\\") +
         Call("7", "900003", "a\\,") + Call("-5", "900004", "x\\,\\") + Call("abc", "900005", "") +
         Call("99999999999", "900006", "") + "<!000010not a call!>" +
         Call("7", "900007", "q\\,\\", true) + "<!-00011odd id!><!1e+051wide id!>" +
         Call("7", "900008", "x\\,\\");
}
const std::set<std::string> kMustAnswer = {"900001", "900008"};

/// Reads call replies from `peer` until one has come for every GUID of `guids` (true), the
/// deadline passes or the peer closes first (false).
bool AwaitReplies(RawSocket& peer, std::set<std::string> guids,
                  std::chrono::milliseconds timeout = 10s) {
  tolvern::FrameBuffer frames;
  std::vector<std::shared_ptr<tolvern::CMessage>> messages;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!guids.empty() && std::chrono::steady_clock::now() < deadline) {
    bool closed = false;
    const std::string got = peer.TryReceive(&closed);
    if (got.empty()) {
      if (closed) return false;          // (PeerClosed would drop what arrives meanwhile)
      std::this_thread::sleep_for(1ms);  // a process on its own: nothing of ours to pump
      continue;
    }
    frames.Feed(got, "", messages);
    for (const auto& m : messages)
      if (m->RPC()) guids.erase(m->RPC()->GUID());
    messages.clear();
  }
  return guids.empty();
}

}  // namespace

TEST(Examples, DemoTellsTheWholeStoryAndExitsZero) {
  const auto run = tolvern::test::Run(TOLVERN_DEMO, {}, 30s);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  // In the order the transcript tells it.
  const char* const steps[] = {
      "server  listening on 127.0.0.1:",
      "alice   connected as 127.0.0.1:",
      "carol   connected as 127.0.0.1:",
      "server  received 1001 from alice (broadcast)",
      "bob     received 1001 (broadcast) from the server: \"hello everyone",
      "carol   received 1001 (broadcast) from the server",
      "server  received 1002 from bob: a data set of 3 rows",
      "          Bergen | Norway  | 291000",
      "carol   got the returned text \"2 values received\"",
      "          2        | 12",
      "alice   error -2147171502 from Tolvern.DLL:",
      ("RPC waiting for results time expired - Tolvern.DLL->CClientSocket.GetRPCReturn() - "
       "Tolvern.DLL->CClientSocket.RPC()"),  // one step, in two pieces
      "server  swept 1 closed connection (bob); 2 clients remain",
      "Done",
  };
  std::size_t at = 0;
  for (const char* step : steps) {
    const std::size_t found = run.out.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << step << "\n" << run.out;
    at = found;
  }
  EXPECT_EQ(run.out.find("alice   received"), std::string::npos);  // the sender gets no relay
}

TEST(Examples, DemoSurvivesAnyCallAPeerSends) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    Process demo(TOLVERN_DEMO, {});
    const auto listening = demo.WaitForLine("listening on 127.0.0.1:");
    ASSERT_TRUE(listening) << demo.Err();
    const int port = std::stoi(listening->substr(listening->rfind(':') + 1));
    std::optional<RawSocket> peer;
    try {
      peer = RawSocket::Connect(port);
      peer->SendAll(HostileCalls());
    } catch (const std::runtime_error&) {
      ASSERT_EQ(demo.Wait(), 0) << demo.Err();  // it finished first: try again
      continue;
    }
    EXPECT_TRUE(AwaitReplies(*peer, kMustAnswer)) << demo.Out() << demo.Err();
    EXPECT_EQ(demo.Wait(), 0) << demo.Out() << demo.Err();
    EXPECT_NE(demo.Out().find("Done"), std::string::npos) << demo.Out();
    return;
  }
  FAIL() << "the demo always finished before a peer could call it";
}

TEST(Examples, QuickStartOfTheReadmeRuns) {
  for (int attempt = 0;; ++attempt) {
    const int port = tolvern::test::PickFreePort();
    const auto run = tolvern::test::Run(TOLVERN_QUICK_START, {std::to_string(port)});
    if (run.code != 0 && run.err.find("Address already in use") != std::string::npos &&
        attempt < 20)
      continue;  // another process took the port meanwhile
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "got 2 values\na\n");
    break;
  }
}

// The quick start ends after its own call: a peer connects as soon as it listens and calls
// first. The process must answer (or refuse) every call and still end its own story with 0.
TEST(Examples, QuickStartSurvivesAnyCallAPeerSends) {
  int handled = 0;
  for (int attempt = 0; attempt < 200 && handled == 0; ++attempt) {
    const int port = tolvern::test::PickFreePort();
    Process quickStart(TOLVERN_QUICK_START, {std::to_string(port)});
    std::optional<RawSocket> peer;
    while (!peer && quickStart.Running()) {
      try {
        peer = RawSocket::Connect(port, 0, 200ms);
      } catch (const std::runtime_error&) {
        std::this_thread::yield();  // not listening yet
      }
    }
    bool answered = false;
    if (peer) {
      try {
        peer->SendAll(HostileCalls());
        answered = AwaitReplies(*peer, kMustAnswer, 5s);
      } catch (const std::runtime_error&) {
        // the process ended meanwhile
      }
    }
    const auto code = quickStart.Wait();
    ASSERT_TRUE(code);
    if (*code != 0 && quickStart.Err().find("Address already in use") != std::string::npos)
      continue;                               // another process took the port meanwhile
    ASSERT_EQ(*code, 0) << quickStart.Err();  // never a crash, whoever came first
    EXPECT_EQ(quickStart.Out(), "got 2 values\na\n");
    if (answered) ++handled;
  }
  EXPECT_EQ(handled, 1) << "the quick start always finished before a peer could call it";
}

TEST(Examples, ChatRelaysALineToTheOtherClients) {
  int port = 0;
  const auto server =
      tolvern::test::StartListening(TOLVERN_CHAT, Lines{"server", "{port}"}, "listening on", port);
  Process alice(TOLVERN_CHAT, {"client", std::to_string(port), "alice"});
  ASSERT_TRUE(alice.WaitForLine("connected as")) << alice.Err();
  Process bob(TOLVERN_CHAT, {"client", std::to_string(port), "bob"});
  const auto bobConnected = bob.WaitForLine("connected as ");
  ASSERT_TRUE(bobConnected) << bob.Err();
  const std::string bobId = bobConnected->substr(std::string("connected as ").size());
  ASSERT_TRUE(alice.WaitForLine("* " + bobId + " joined"));

  alice.Write("hello bob\n");
  EXPECT_TRUE(bob.WaitForLine("alice: hello bob")) << bob.Out();
  EXPECT_TRUE(server->WaitForLine("says: alice: hello bob"));
  bob.Write("hi alice\n");
  EXPECT_TRUE(alice.WaitForLine("bob: hi alice")) << alice.Out();
  EXPECT_EQ(alice.Out().find("alice: hello bob"), std::string::npos);  // not back to its sender

  // At the end of its input a client leaves; the server tells the others.
  bob.CloseInput();
  EXPECT_EQ(bob.Wait(), 0) << bob.Err();
  EXPECT_TRUE(alice.WaitForLine("* " + bobId + " left")) << alice.Out();
  EXPECT_TRUE(server->WaitForLine(bobId + " left"));
  alice.CloseInput();
  EXPECT_EQ(alice.Wait(), 0) << alice.Err();
}

// A line the frame cannot carry is refused with a word and the chat goes on; a port that is not
// a number is refused instead of read as 0 (which listens on 1678).
TEST(Examples, ChatTakesBadLinesAndBadPortsInItsStride) {
  int port = 0;
  const auto server =
      tolvern::test::StartListening(TOLVERN_CHAT, Lines{"server", "{port}"}, "listening on", port);
  EXPECT_NE(server->Out().find("listening on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << server->Out();
  Process alice(TOLVERN_CHAT, {"client", std::to_string(port), "alice"});
  ASSERT_TRUE(alice.WaitForLine("connected as")) << alice.Err();
  Process bob(TOLVERN_CHAT, {"client", std::to_string(port), "bob"});
  ASSERT_TRUE(bob.WaitForLine("connected as ")) << bob.Err();
  ASSERT_TRUE(alice.WaitForLine(" joined"));

  alice.Write("a frame end !> inside\n");
  alice.Write("still here\n");
  EXPECT_TRUE(bob.WaitForLine("alice: still here")) << bob.Out() << alice.Err();
  EXPECT_EQ(bob.Out().find("frame end"), std::string::npos);
  alice.CloseInput();
  EXPECT_EQ(alice.Wait(), 0) << alice.Err();
  EXPECT_NE(alice.Err().find("not sent:"), std::string::npos) << alice.Err();
  bob.CloseInput();
  EXPECT_EQ(bob.Wait(), 0) << bob.Err();

  for (const Lines& args :
       {Lines{"server", "abc"}, Lines{"server", "40000"}, Lines{"client", "0x10", "carol"}}) {
    const auto run = tolvern::test::Run(TOLVERN_CHAT, args, 10s);
    EXPECT_EQ(run.code, 2) << args[1];
    EXPECT_NE(run.err.find("usage: chat"), std::string::npos) << run.err;
  }
}

TEST(Examples, ChatServerSurvivesAnyCallAPeerSends) {
  int port = 0;
  const auto server =
      tolvern::test::StartListening(TOLVERN_CHAT, Lines{"server", "{port}"}, "listening on", port);
  RawSocket peer = RawSocket::Connect(port);
  peer.SendAll(HostileCalls());
  Process alice(TOLVERN_CHAT, {"client", std::to_string(port), "alice"});
  ASSERT_TRUE(alice.WaitForLine("connected as")) << alice.Err();
  alice.Write("still here\n");
  EXPECT_TRUE(server->WaitForLine("says: alice: still here")) << server->Out() << server->Err();
  alice.CloseInput();
  EXPECT_EQ(alice.Wait(), 0) << alice.Err();
}

TEST(Examples, RpcServiceSurvivesAnyCallAPeerSends) {
  int port = 0;
  const auto service = tolvern::test::StartListening(TOLVERN_RPC_SERVICE, Lines{"serve", "{port}"},
                                                     "listening on", port);
  RawSocket peer = RawSocket::Connect(port);
  peer.SendAll(HostileCalls());
  EXPECT_TRUE(AwaitReplies(peer, kMustAnswer)) << service->Out() << service->Err();
  const auto ask = tolvern::test::Run(TOLVERN_RPC_SERVICE, {"ask", std::to_string(port), "Norway"});
  EXPECT_EQ(ask.code, 0) << ask.err;
  EXPECT_EQ(ask.out, "2 cities in Norway\n  Oslo: 709000\n  Bergen: 291000\n");
}

TEST(Examples, RpcServiceAnswersWithADataSet) {
  int port = 0;
  const auto service = tolvern::test::StartListening(TOLVERN_RPC_SERVICE, Lines{"serve", "{port}"},
                                                     "listening on", port);
  const auto ask =
      tolvern::test::Run(TOLVERN_RPC_SERVICE, {"ask", std::to_string(port), "Denmark"});
  EXPECT_EQ(ask.code, 0) << ask.err;
  EXPECT_EQ(ask.out, "2 cities in Denmark\n  Aarhus: 285000\n  Copenhagen: 660000\n");
  EXPECT_TRUE(service->WaitForLine("call 100 from 127.0.0.1:"));

  const auto none = tolvern::test::Run(TOLVERN_RPC_SERVICE, {"ask", std::to_string(port), "Peru"});
  EXPECT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "0 cities in Peru\n");  // a data set without rows arrives as none
}

#ifdef TOLVERN_C_CLIENT
// The C client against a server of this process: its message and call arrive intact, the
// returned text and data set are printed, and a failure prints its number and whole trail.
TEST(Examples, CClientSendsCallsAndReportsFailuresWithTheirTrail) {
  using namespace tolvern;
  auto server = CServerSocket::Create();
  std::vector<std::string> messages;
  server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    messages.push_back(m->Message());
  };
  server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
    if (call->RPCID() != 7) return;  // any other call goes unanswered
    std::string joined;
    for (const std::string& value : *call->ParamValues()) joined += "[" + value + "]";
    auto row = std::make_shared<CDataRow>();
    row->AddColumn("Joined", joined);
    row->AddColumn("Count", std::to_string(call->ParamValues()->Count()));
    auto table = std::make_shared<CDataSet>();
    table->AddRow(row);
    call->SetReturnString("ok");
    call->SetReturnDataSet(table);
    server->ReplyRPC(call);
  };
  const int port = tolvern::test::StartOnFreePort([&](int p) { server->Listen("127.0.0.1", p); });
  const std::string portText = std::to_string(port);
  Timer pump = EventLoop::Current().Every(1ms, [&] { server->RaiseMessages(); });

  const auto answered =
      tolvern::test::Run(TOLVERN_C_CLIENT, {"127.0.0.1", portText, "10", "7", "a b", "12"});
  EXPECT_EQ(answered.code, 0) << answered.err;
  EXPECT_EQ(answered.out, "ok\n  Joined=[a b][12] Count=2\n");
  EXPECT_THAT(messages, testing::ElementsAre("hello from C"));

  const auto unanswered = tolvern::test::Run(TOLVERN_C_CLIENT, {"127.0.0.1", portText, "1", "8"});
  EXPECT_EQ(unanswered.code, 1);
  EXPECT_EQ(unanswered.err,
            "error -2147171502: RPC waiting for results time expired - "
            "Tolvern.DLL->CClientSocket.GetRPCReturn() - Tolvern.DLL->CClientSocket.RPC()\n");

  server->CloseServerSocket();
  const auto refused = tolvern::test::Run(TOLVERN_C_CLIENT, {"127.0.0.1", portText, "1", "7"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_THAT(refused.err,
              testing::HasSubstr("cannot connect to 127.0.0.1:" + portText + ": error 10061"));
}
#endif

#else
TEST(Examples, NotBuilt) {
  GTEST_SKIP() << "the examples are not built (TOLVERN_BUILD_EXAMPLES=OFF)";
}
#endif
