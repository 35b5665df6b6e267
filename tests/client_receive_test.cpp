// CClientSocket's way in and its calls: frames however they are cut, call replies filed and not
// raised, the order of SocketMSGReceive, failures that must not lose messages, the parameter
// forms of RPC on the wire, its time limit and exact time-out error, and calls nested in
// handlers. Against a server end played by the test over loopback (it answers calls from a loop
// timer, so it also answers inside a client's wait); a fake socket only where the component must
// see what the handler returned.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rpc/rpc_clock.h"
#include "support/error_matchers.h"
#include "support/fake_socket.h"
#include "support/frame_peer.h"
#include "support/pump.h"
#include "tolvern/client_socket.h"
#include "tolvern/event_loop.h"
#include "transport/socketx.h"

using namespace tolvern;
using namespace std::chrono_literals;
using tolvern::detail::ScopedClockOverride;
using tolvern::test::FakeSocket;
using tolvern::test::FakeSockets;
using tolvern::test::Frame;
using tolvern::test::FramePeer;
using tolvern::test::PumpPending;
using tolvern::test::PumpUntil;
using tolvern::test::ReplyFrame;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kRPCSuffix = " - Tolvern.DLL->CClientSocket.RPC()";
const std::string kTimeoutText =
    "RPC waiting for results time expired - Tolvern.DLL->CClientSocket.GetRPCReturn()" + kRPCSuffix;

/// The texts of the messages an endpoint raised, in order.
struct Raised {
  std::vector<std::shared_ptr<CMessage>> messages;
  void Listen(CClientSocket& client) {
    client.SocketMSGReceive = [this](const std::shared_ptr<CMessage>& m) { messages.push_back(m); };
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& m : messages) texts.push_back(m->Message());
    return texts;
  }
};

/// The call record of an RPC stream.
CRPC ParseCall(const std::string& stream) {
  CRPC call;
  EXPECT_TRUE(call.ParseRPCStream(stream));
  return call;
}

/// A server's reply to call 7 with `guid`.
std::string ReplyFrameFor(const std::string& guid, const std::string& returnString) {
  return ReplyFrame(ParseCall("7{\\,\\}" + guid + "{\\,\\}{\\,\\}{\\,\\}{\\,\\}"), returnString);
}

/// The parameter field (the third) of an RPC stream.
std::string ParameterField(const std::string& stream) {
  const std::string separator = "{\\,\\}";
  std::size_t start = 0;
  for (int field = 0; field < 2; ++field) start = stream.find(separator, start) + separator.size();
  return stream.substr(start, stream.find(separator, start) - start);
}

/// A client connected to a peer the test plays, with the messages it raised.
class ClientReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    client = peer.ConnectClient();
    raised.Listen(*client);
  }
  FramePeer peer;
  std::shared_ptr<CClientSocket> client;
  Raised raised;
};

// ---- Frames ----------------------------------------------------------------------------------

TEST_F(ClientReceive, TwoFramesInOneArrivalAreRaisedInOrderFromTheServer) {
  peer.Send(Frame(1001, "first") + Frame(1002, "second"));
  ASSERT_TRUE(PumpUntil([&] { return raised.messages.size() == 2; }));
  EXPECT_EQ(raised.Texts(), (std::vector<std::string>{"first", "second"}));
  for (const auto& m : raised.messages) EXPECT_EQ(m->FromClient(), client->GetServerID());
  EXPECT_EQ(raised.messages[1]->MessageID(), 1002);
}

TEST_F(ClientReceive, FrameInTwoPartsWaitsInTheBuffer) {
  const std::string frame = Frame(1001, "joined again");
  // Inside the text, between "!" and ">", and right after the opening "<".
  for (const std::size_t cut : {std::size_t{12}, frame.size() - 1, std::size_t{1}}) {
    SCOPED_TRACE(cut);
    raised.messages.clear();
    peer.Send(frame.substr(0, cut));
    ASSERT_TRUE(PumpUntil([&] { return client->GetMessageBufferSize() > 0; }));
    EXPECT_TRUE(raised.messages.empty());
    peer.Send(frame.substr(cut));
    ASSERT_TRUE(PumpUntil([&] { return raised.messages.size() == 1; }));
    EXPECT_EQ(raised.messages[0]->Message(), "joined again");
    EXPECT_EQ(client->GetMessageBufferSize(), 0);
  }
}

TEST_F(ClientReceive, OversizedPartialFrameIsDroppedAndTheNextFrameStillArrives) {
  client->SetMaxBufferSize(100);
  peer.Send("<!010010" + std::string(300, 'x'));
  peer.Send(Frame(1001, "after"));
  ASSERT_TRUE(PumpUntil([&] { return raised.messages.size() == 1; }));
  EXPECT_EQ(raised.messages[0]->Message(), "after");
  EXPECT_EQ(client->GetMessageBufferSize(), 0);
}

// SetMaxBufferSize lowered below the partial frame held drops it at once (its size reads 0);
// the rest of that frame is dropped as stray bytes when it comes, the next frame arrives, and
// nothing leaves the loop.
TEST_F(ClientReceive, LoweringTheMaxBufferSizeBelowTheHeldFrameDropsItAtOnce) {
  peer.Send("<!010010" + std::string(300, 'x'));
  ASSERT_TRUE(PumpUntil([&] { return client->GetMessageBufferSize() == 308; }));
  client->SetMaxBufferSize(100);
  EXPECT_EQ(client->GetMessageBufferSize(), 0);
  peer.Send(std::string(50, 'y') + "!>" + Frame(1001, "after"));
  ASSERT_NO_THROW(ASSERT_TRUE(PumpUntil([&] { return raised.messages.size() == 1; })));
  EXPECT_EQ(raised.messages[0]->Message(), "after");
  EXPECT_EQ(client->GetMessageBufferSize(), 0);
}

TEST_F(ClientReceive, RepliesAreStoredNotRaisedAndANonCallIdOneIsRaised) {
  peer.Send(ReplyFrameFor("10012", "stale") + Frame(1, "not a call") + Frame(1001, "after"));
  ASSERT_TRUE(PumpUntil([&] { return raised.messages.size() == 2; }));
  EXPECT_EQ(raised.Texts(), (std::vector<std::string>{"not a call", "after"}));
  EXPECT_EQ(raised.messages[0]->MessageID(), 1);

  // The stored reply holds GUID 10012, which call 12 at 100 s would get: the request takes
  // another GUID, and the call takes its own reply, not the stored one.
  const ScopedClockOverride clock(100.0f);
  Timer answering = peer.AnswerCalls([](CRPC& call) { call.SetReturnString("fresh"); });
  std::shared_ptr<CDataSet> returned;
  EXPECT_EQ(client->RPC(12, 5, returned), "fresh");
  ASSERT_EQ(peer.calls.size(), 1u);
  const std::string guid = peer.calls[0]->GUID();
  EXPECT_NE(guid, "10012");
  EXPECT_EQ(guid.find_first_not_of("0123456789"), std::string::npos) << guid;
  EXPECT_EQ(guid.substr(guid.size() - 2), "12");
}

// The pending count takes each message's cost off as it is raised, the replies among them
// never counted: messages of different costs around a reply end at nothing pending.
TEST_F(ClientReceive, ThePendingCountFallsToNothingAsAnArrivalWithAReplyIsRaised) {
  std::vector<int64_t> pendingAtEach;
  client->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    raised.messages.push_back(m);
    pendingAtEach.push_back(client->GetStatistics().pendingBytes);
  };
  peer.Send(Frame(1001, std::string(3000, 'a')) + ReplyFrameFor("10012", "stale") +
            Frame(1, "not a call") + Frame(1002, std::string(300, 'b')));
  ASSERT_TRUE(PumpUntil([&] { return raised.messages.size() == 3; }));
  ASSERT_EQ(pendingAtEach.size(), 3u);
  EXPECT_GT(pendingAtEach[0], pendingAtEach[1]);
  EXPECT_GT(pendingAtEach[1], 0);
  EXPECT_EQ(pendingAtEach[2], 0);
  EXPECT_EQ(client->GetStatistics().pendingBytes, 0);
}

TEST_F(ClientReceive, DuplicateReplyIsRefusedWithoutLosingTheRestOfTheArrival) {
  bool sent = false;
  Timer answering = EventLoop::Current().Every(1ms, [&] {
    peer.Read();
    if (sent || peer.messages.empty()) return;
    const std::string guid = peer.messages[0]->RPC()->GUID();
    peer.Send(ReplyFrameFor(guid, "first") + ReplyFrameFor(guid, "second") + Frame(1001, "after"));
    sent = true;
  });
  std::shared_ptr<CDataSet> returned;
  EXPECT_EQ(client->RPC(7, 5, returned), "first");
  ASSERT_TRUE(PumpUntil([&] { return raised.messages.size() == 1; }));
  EXPECT_EQ(raised.messages[0]->Message(), "after");
}

// A handler that runs the loop (here through RPC) sees later arrivals only: the next message of
// its own arrival waits until it has returned.
TEST_F(ClientReceive, TheRestOfAnArrivalWaitsForTheHandlerBeforeIt) {
  std::vector<std::string> order;
  std::vector<bool> insideFirst;
  bool inFirst = false;
  std::string answer;
  client->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    order.push_back(m->Message());
    insideFirst.push_back(inFirst);
    if (m->Message() != "first") return;
    inFirst = true;
    std::shared_ptr<CDataSet> returned;
    answer = client->RPC(7, 5, returned);
    inFirst = false;
  };
  bool answered = false;
  Timer script = EventLoop::Current().Every(1ms, [&] {
    peer.Read();
    if (answered || peer.messages.empty()) return;
    peer.Send(ReplyFrame(*peer.messages[0]->RPC(), "ok") + Frame(1001, "later"));
    answered = true;
  });
  peer.Send(Frame(1001, "first") + Frame(1001, "second"));
  ASSERT_TRUE(PumpUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "later", "second"}));
  EXPECT_EQ(insideFirst, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(answer, "ok");
}

// Connect from a handler drops what the old connection had not read, not the rest of the
// arrival being raised.
TEST_F(ClientReceive, ConnectFromAHandlerStillRaisesTheRestOfTheArrival) {
  FramePeer other;
  const std::string oldServer = client->GetServerID();
  client->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    raised.messages.push_back(m);
    if (m->Message() == "first") client->Connect("127.0.0.1", other.Port());
  };
  peer.Send(Frame(1001, "first") + Frame(1001, "second"));
  ASSERT_TRUE(PumpUntil([&] { return raised.messages.size() == 2; }));
  EXPECT_EQ(raised.Texts(), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(raised.messages[1]->FromClient(), oldServer);
}

// ---- What the component and the host see of failures -----------------------------------------

/// A client on a fake socket that reads as connected: the test plays the loop.
class ClientOnFake : public ::testing::Test {
 protected:
  void SetUp() override {
    client = CClientSocket::Create();
    client->Connect("10.0.0.1", 5000);
    socket = &fakes.Last();
    socket->state = transport::state::kConnected;
    raised.Listen(*client);
  }
  FakeSockets fakes;
  std::shared_ptr<CClientSocket> client;
  FakeSocket* socket = nullptr;
  Raised raised;
};

TEST_F(ClientOnFake, DuplicateReplyGoesBackToTheComponentWithTheReceiveSuffix) {
  socket->incoming = ReplyFrameFor("42", "a") + ReplyFrameFor("42", "b") + Frame(1001, "after");
  EXPECT_TRUE(socket->RaiseReceive(0));
  ASSERT_TRUE(socket->LastHandlerError().has_value());
  EXPECT_EQ(socket->LastHandlerError()->Number(), errc::kDuplicateKey);
  EXPECT_EQ(socket->LastHandlerError()->Description(),
            "This key is already associated with an element of this collection - "
            "Tolvern.DLL->CClientSocket.objClientSocket_Receive()");
  EXPECT_EQ(raised.Texts(), std::vector<std::string>{"after"});
}

TEST_F(ClientOnFake, ReceiveWithAnErrorCodeReadsNothing) {
  socket->incoming = Frame(1001, "unread");
  socket->calls.clear();
  EXPECT_TRUE(socket->RaiseReceive(10054));
  EXPECT_TRUE(socket->calls.empty());
  EXPECT_TRUE(raised.messages.empty());
}

TEST_F(ClientOnFake, HostExceptionInAHandlerLosesNoMessages) {
  socket->incoming = Frame(1001, "one") + Frame(1001, "two") + Frame(1001, "three");
  client->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    raised.messages.push_back(m);
    if (m->Message() == "one") throw std::runtime_error("host failure");
    if (m->Message() == "two") throw Error::Standard(errc::kOverflow);  // a library error
  };
  EXPECT_THROW(socket->RaiseReceive(0), std::runtime_error);  // the host's own passes through
  EXPECT_EQ(raised.Texts(), std::vector<std::string>{"one"});
  PumpPending();  // the rest are raised next, from the loop
  EXPECT_EQ(raised.Texts(), (std::vector<std::string>{"one", "two", "three"}));

  socket->incoming = Frame(1001, "two") + Frame(1001, "four");
  EXPECT_TRUE(socket->RaiseReceive(0));  // a library error is the component's, the rest go on
  ASSERT_TRUE(socket->LastHandlerError().has_value());
  EXPECT_EQ(socket->LastHandlerError()->Description(),
            "Overflow - Tolvern.DLL->CClientSocket.objClientSocket_Receive()");
  EXPECT_EQ(raised.messages.back()->Message(), "four");
}

// ---- RPC -------------------------------------------------------------------------------------

TEST_F(ClientReceive, ParameterFormsOnTheWire) {
  Timer answering = peer.AnswerCalls([](CRPC& call) { call.SetReturnString("ok"); });
  using Call = std::function<std::string(CClientSocket&, std::shared_ptr<CDataSet>&)>;
  struct Case {
    const char* form;
    Call call;
    std::string field;  // the parameter field of the request
  };
  const std::vector<Case> cases = {
      {"none", [](CClientSocket& c, auto& ds) { return c.RPC(7, 5, ds); }, ""},
      {"three values", [](CClientSocket& c, auto& ds) { return c.RPC(7, 5, ds, "a", 12, 2.5); },
       "a\\,\\12\\,\\2.5\\,\\"},
      {"one list of three",
       [](CClientSocket& c, auto& ds) {
         return c.RPC(7, 5, ds, ValueList{"a", 12, 2.5});
       },
       "a\\,\\12\\,\\2.5\\,\\"},
      {"one text", [](CClientSocket& c, auto& ds) { return c.RPC(7, 5, ds, "only"); }, "only\\,\\"},
      {"one number", [](CClientSocket& c, auto& ds) { return c.RPC(7, 5, ds, 42); }, "42\\,\\"},
      {"one boolean", [](CClientSocket& c, auto& ds) { return c.RPC(7, 5, ds, true); },
       "True\\,\\"},
      {"an empty list", [](CClientSocket& c, auto& ds) { return c.RPC(7, 5, ds, ValueList{}); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const std::size_t before = peer.messages.size();
    std::shared_ptr<CDataSet> returned;
    EXPECT_EQ(c.call(*client, returned), "ok");
    ASSERT_EQ(peer.messages.size(), before + 1);
    const CMessage& request = *peer.messages.back();
    EXPECT_EQ(request.MessageID(), 1);
    EXPECT_FALSE(request.Broadcast());
    EXPECT_EQ(ParameterField(request.Message()), c.field);
  }
}

TEST_F(ClientReceive, ListAmongSeveralValuesIsRefusedAndNothingIsSent) {
  std::shared_ptr<CDataSet> returned;
  EXPECT_TOLVERN_ERROR_TEXT(
      client->RPC(7, 5, returned, "a", ValueList{"b"}), errc::kTypeMismatch,
      "Type mismatch - Tolvern.DLL->CRPC.SetParamValues()" + kRPCSuffix + kRPCSuffix);
  client->SendMessage(1001, "next");
  ASSERT_TRUE(peer.WaitForMessages(1));
  EXPECT_EQ(peer.messages[0]->Message(), "next") << "the refused call sent nothing";
}

TEST_F(ClientReceive, CallReturnsTheServersTextAndDataSet) {
  auto table = std::make_shared<CDataSet>();
  auto row = std::make_shared<CDataRow>();
  row->AddColumn("Answer", "42");
  table->AddRow(row);
  Timer answering = peer.AnswerCalls([&](CRPC& call) {
    call.SetReturnString(call.ParamValues()->Item(1) + "!");
    if (call.ParamValues()->Item(2) == "with table") call.SetReturnDataSet(table);
  });
  std::shared_ptr<CDataSet> returned = std::make_shared<CDataSet>();
  EXPECT_EQ(client->RPC(7, 10, returned, "a", "with table"), "a!");
  ASSERT_NE(returned, nullptr);
  EXPECT_EQ(returned->GetRow(1)->GetColumnValue("Answer"), "42");
  EXPECT_EQ(client->RPC(7, 10, returned, "b", "none"), "b!");
  EXPECT_EQ(returned, nullptr) << "a reply without a data set empties the caller's variable";
  EXPECT_EQ(client->RPC(7, 10, returned, 'x', "none"), "x!") << "a char travels as its text";
}

// A Stop from another thread while a call waits is left for the host's own loop call: the wait
// goes on to its reply, and the host's next Run ends at once.
TEST(ClientRPC, AStopMadeWhileACallWaitsEndsTheHostsLoopCall) {
  FramePeer peer;
  auto client = peer.ConnectClient();
  LoopHandle handle = EventLoop::Current().Handle();
  std::thread stopper;
  Timer answering = peer.AnswerCalls([&](CRPC& call) {
    if (!stopper.joinable()) {
      stopper = std::thread([&handle] { handle.Stop(); });
      stopper.join();
    }
    call.SetReturnString("after the stop");
  });
  std::shared_ptr<CDataSet> returned;
  EXPECT_EQ(client->RPC(7, 10, returned, "a"), "after the stop");

  bool safety = false;
  Timer guard = EventLoop::Current().Every(5s, [&] {
    safety = true;
    EventLoop::Current().Stop();
  });
  EventLoop::Current().Run();
  EXPECT_FALSE(safety) << "the Stop made during the call was lost";
}

TEST(ClientRPC, UnansweredCallEndsWithTheExactTimeOutError) {
  auto client = CClientSocket::Create();  // never connected: nothing is sent
  auto mine = std::make_shared<CDataSet>();
  std::shared_ptr<CDataSet> returned = mine;
  const auto start = Clock::now();
  try {
    client->RPC(7, 1, returned, "a", 12);
    ADD_FAILURE() << "expected the time-out error";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), -2147171502);
    EXPECT_EQ(e.Source(), "Tolvern.DLL");
    EXPECT_EQ(e.Description(), kTimeoutText);
  }
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_EQ(returned, mine) << "the caller's variable is not touched";
}

TEST_F(ClientReceive, NoLimitMeansThirtySeconds) {
  for (const int32_t expire : {0, -1}) {
    SCOPED_TRACE(expire);
    // Answered only after more than a second: a limit of 0 or less must not end the wait sooner.
    const auto answerAfter = Clock::now() + 1100ms;
    const std::size_t before = peer.messages.size();
    bool answered = false;
    Timer script = EventLoop::Current().Every(5ms, [&] {
      peer.Read();
      if (answered || peer.messages.size() == before || Clock::now() < answerAfter) return;
      peer.Send(ReplyFrame(*peer.messages.back()->RPC(), "late"));
      answered = true;
    });
    std::shared_ptr<CDataSet> returned;
    EXPECT_EQ(client->RPC(7, expire, returned), "late");
  }
}

// The wait measures time on a monotonic clock: the clock of the call identity passing midnight
// while a call waits (86399.9 s, then 0.5 s) does not end it.
TEST_F(ClientReceive, MidnightDuringTheWaitDoesNotEndIt) {
  std::optional<ScopedClockOverride> clock;
  clock.emplace(86399.9f);
  bool pastMidnight = false;
  bool answered = false;
  Timer script = EventLoop::Current().Every(1ms, [&] {
    peer.Read();
    if (peer.messages.empty() || answered) return;
    if (!pastMidnight) {  // the request left before midnight; the reply comes after it
      clock.reset();
      clock.emplace(0.5f);
      pastMidnight = true;
      return;
    }
    peer.Send(ReplyFrame(*peer.messages[0]->RPC(), "after midnight"));
    answered = true;
  });
  std::shared_ptr<CDataSet> returned;
  EXPECT_EQ(client->RPC(7, 3, returned), "after midnight");
}

// A handler that runs inside the wait makes its own call; both calls have the same call number
// at a clock that stands still, so SetRPCID alone would give both the same GUID. The peer answers
// the outer call first, while the inner one still waits: each takes only its own reply.
TEST_F(ClientReceive, NestedCallInAHandlerTakesOnlyItsOwnReply) {
  const ScopedClockOverride clock(100.0f);
  std::string inner;
  client->SocketMSGReceive = [&](const std::shared_ptr<CMessage>&) {
    std::shared_ptr<CDataSet> returned;
    inner = client->RPC(7, 5, returned, "inner");
  };
  bool triggered = false;
  bool answered = false;
  Timer script = EventLoop::Current().Every(1ms, [&] {
    peer.Read();
    if (!triggered && peer.messages.size() == 1) {
      peer.Send(Frame(1001, "call again"));
      triggered = true;
    }
    if (!answered && peer.messages.size() == 2) {
      for (const auto& request : {peer.messages[0], peer.messages[1]}) {
        const CRPC& call = *request->RPC();
        peer.Send(ReplyFrame(call, "reply to " + call.ParamValues()->Item(1)));
      }
      answered = true;
    }
  });
  std::shared_ptr<CDataSet> returned;
  EXPECT_EQ(client->RPC(7, 5, returned, "outer"), "reply to outer");
  EXPECT_EQ(inner, "reply to inner");
  ASSERT_EQ(peer.messages.size(), 2u);
  const std::string outerGuid = peer.messages[0]->RPC()->GUID();
  const std::string innerGuid = peer.messages[1]->RPC()->GUID();
  EXPECT_EQ(outerGuid, "1007");
  EXPECT_NE(innerGuid, outerGuid);
  EXPECT_EQ(innerGuid.find_first_not_of("0123456789"), std::string::npos) << innerGuid;
  EXPECT_EQ(innerGuid.back(), '7');
}

// The reply is stored first, then a message whose handler reconnects or closes: Connect drops the
// stored replies, so the call runs into its limit; CloseSocket keeps them.
TEST_F(ClientReceive, ConnectInsideTheWaitDropsTheReplyCloseSocketKeepsIt) {
  for (const bool reconnect : {true, false}) {
    SCOPED_TRACE(reconnect ? "Connect" : "CloseSocket");
    FramePeer other;
    client = peer.ConnectClient();
    client->SocketMSGReceive = [&](const std::shared_ptr<CMessage>&) {
      if (reconnect) {
        client->Connect("127.0.0.1", other.Port());
      } else {
        client->CloseSocket();
      }
    };
    const std::size_t before = peer.messages.size();
    bool sent = false;
    Timer script = EventLoop::Current().Every(1ms, [&] {
      peer.Read();
      if (sent || peer.messages.size() == before) return;
      peer.Send(ReplyFrame(*peer.messages.back()->RPC(), "answer") + Frame(1001, "now"));
      sent = true;
    });
    std::shared_ptr<CDataSet> returned;
    if (reconnect) {
      EXPECT_TOLVERN_ERROR_TEXT(client->RPC(7, 1, returned), errc::kRPCTimeout, kTimeoutText);
    } else {
      EXPECT_EQ(client->RPC(7, 1, returned), "answer");
    }
  }
}

}  // namespace
