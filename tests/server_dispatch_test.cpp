// Dispatch and sending: RaiseMessages (order, relay of broadcasts, calls, re-entrant handlers,
// failures that keep the rest queued), SendMessage and SendMessageObject to one peer or all, the
// cutting of frames to the maximum packet size, ReplyRPC, and sends that fail on one recipient.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "messages/packet_size.h"
#include "server/inbound_queue.h"
#include "support/error_matchers.h"
#include "support/fake_setup.h"
#include "support/fake_socket.h"
#include "support/ports.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/recording_client.h"
#include "support/server_peers.h"
#include "tolvern/event_loop.h"
#include "tolvern/server_socket.h"
#include "transport/socketx.h"
#include "transport/wsa_errors.h"

using namespace tolvern;
using namespace tolvern::test;

namespace {

constexpr const char* kSendSuffix = " - Tolvern.DLL->CServerSocket.SendMessage()";
constexpr const char* kRaiseSuffix = " - Tolvern.DLL->CServerSocket.RaiseMessages()";

/// Restores the thread's maximum packet size when the test ends.
struct PacketSize {
  explicit PacketSize(int32_t size) { mglobal::StoreMaxPacketSize(size); }
  ~PacketSize() { mglobal::StoreMaxPacketSize(0); }
};

bool QueuedReaches(std::size_t count) {
  return PumpUntil([&] { return mglobal::QueuedMessageCount() >= count; });
}

/// Shows that `peer` was sent nothing so far: a marker sent to it now is the first it gets.
void ExpectNothingSentTo(ServerWithPeers& s, RawSocket& peer) {
  const std::string marker = "<!042420marker!>";
  s.server->SendMessage(4242, "marker", ServerWithPeers::IdOf(peer));
  EXPECT_EQ(ReceiveBytes(peer, marker.size()), marker);
}

std::string RequestStream(int32_t id) {
  CRPC request;
  request.SetRPCID(id);
  request.SetParamValues(ValueList{"a", 12});
  return request.CreateRPCStream();
}

TEST(ServerDispatch, RaisesInArrivalOrderRelayingBroadcastsBeforeTheHandlerSeesThem) {
  ServerWithPeers s;
  RawSocket p1 = s.Connect(), p2 = s.Connect(), p3 = s.Connect();
  // A (1001) and B (a call request) from p1, then C (1005, broadcast) from p2.
  p1.SendAll("<!010010A!>" + WireFrame(1, false, RequestStream(7)));
  ASSERT_TRUE(QueuedReaches(2));
  const std::string frameC = "<!010051C!>";
  p2.SendAll(frameC);
  ASSERT_TRUE(QueuedReaches(3));

  std::vector<std::string> events;
  s.server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    events.push_back("msg " + m->Message() + " from " + m->FromClient());
    if (m->Message() == "C") {
      // The relay has gone out already: the other peers receive C while this handler runs.
      EXPECT_EQ(ReceiveBytes(p1, frameC.size()), frameC);
      EXPECT_EQ(ReceiveBytes(p3, frameC.size()), frameC);
    }
  };
  s.server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& r) {
    events.push_back("rpc " + std::to_string(r->RPCID()) + " from " + r->RPCSender());
    ASSERT_TRUE(r->ParamValues());
    EXPECT_EQ(r->ParamValues()->Count(), 2);
  };
  s.server->RaiseMessages();
  EXPECT_EQ(events,
            (std::vector<std::string>{"msg A from " + s.IdOf(p1), "rpc 7 from " + s.IdOf(p1),
                                      "msg C from " + s.IdOf(p2)}));
  ExpectNothingSentTo(s, p2);  // not back to its sender

  // Nothing left: nothing raised.
  events.clear();
  s.server->RaiseMessages();
  EXPECT_TRUE(events.empty());
}

TEST(ServerDispatch, AnId1TextThatIsNoCallIsRaisedAsAMessageAndABroadcastCallIsNotRelayed) {
  ServerWithPeers s;
  RawSocket p1 = s.Connect(), p2 = s.Connect();
  int calls = 0;
  s.server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>&) { ++calls; };
  p1.SendAll("<!000010not a call!>" + WireFrame(1, true, RequestStream(9)));
  ASSERT_TRUE(QueuedReaches(2));
  s.server->RaiseMessages();
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0]->MessageID(), 1);
  EXPECT_EQ(s.messages[0]->RPC(), nullptr);
  EXPECT_EQ(calls, 1);         // raised as it arrived
  ExpectNothingSentTo(s, p2);  // but relayed to nobody: ID 1 is the library's own
}

// A client must not be able to hand another client a call reply: a broadcast with ID 1 holding
// a reply to the victim's pending call (its GUID read off the request) reaches the victim
// before the server's real reply if the server relays it.
TEST(ServerDispatch, ABroadcastCallReplyFromAnotherClientCannotAnswerAVictimsCall) {
  ServerWithPeers s;
  RawSocket attacker = s.Connect();
  RecordingClient victim;
  ASSERT_TRUE(victim.ConnectTo(s.port));
  ASSERT_TRUE(PumpUntil([&] { return s.accepted.size() == 2; }));

  std::shared_ptr<CRPC> pending;
  int forgeriesRaised = 0;
  s.server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
    if (call->RPCSender() == ServerWithPeers::IdOf(attacker)) {
      // The forgery is raised as it arrived (after any relay); now the real reply goes out.
      ++forgeriesRaised;
      pending->SetReturnString("real");
      s.server->ReplyRPC(pending);
      return;
    }
    pending = call;
    CRPC forged = *call;
    forged.SetReturnString("forged");
    attacker.SendAll(WireFrame(1, true, forged.CreateRPCStream()));
  };
  Timer pump =
      EventLoop::Current().Every(std::chrono::milliseconds(1), [&] { s.server->RaiseMessages(); });
  std::shared_ptr<CDataSet> returned;
  EXPECT_EQ(victim.socket->RPC(7, 5, returned, "a"), "real");
  EXPECT_EQ(forgeriesRaised, 1);
  EXPECT_TRUE(victim.received.empty());
}

// Broadcasts under the library's IDs are raised with the ID they came with and passed to nobody:
// a flood of them reaches no other client (nothing to fill a client's store of replies).
TEST(ServerDispatch, BroadcastsUnderReservedIdsAreRaisedButRelayedToNobody) {
  ServerWithPeers s;
  RawSocket sender = s.Connect(), other = s.Connect();
  const struct {
    const char* field;
    int32_t id;
  } cases[] = {{"00001", 1},  {"00002", 2}, {"01000", 1000}, {"00000", 0},
               {"-0001", -1}, {"abcde", 0}, {"-1e+3", -1000}};
  std::string frames;
  for (const auto& c : cases) frames += std::string("<!") + c.field + "1reserved!>";
  sender.SendAll(frames + "<!010011host id!>");
  ASSERT_TRUE(s.RaiseUntil(std::size(cases) + 1));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(s.messages[i]->MessageID(), cases[i].id) << cases[i].field;
    EXPECT_TRUE(s.messages[i]->Broadcast());
  }
  EXPECT_EQ(ReceiveBytes(other, 17), "<!010011host id!>");  // only the host's ID is relayed

  std::string flood;
  for (int i = 0; i < 2000; ++i) {
    CRPC reply;
    reply.SetRPCID(7);
    reply.SetReturnString("flood " + std::to_string(i));
    flood += WireFrame(1, true, reply.CreateRPCStream());
  }
  sender.SendAll(flood);
  EXPECT_TRUE(s.RaiseUntil(std::size(cases) + 1));
  ASSERT_TRUE(PumpUntil([&] {
    s.server->RaiseMessages();
    return mglobal::QueuedMessageCount() == 0 && s.messages.size() == std::size(cases) + 1;
  }));
  ExpectNothingSentTo(s, other);
}

// A broadcast whose ID field reads as a number beyond the five-digit field ("1e+05" is 100000)
// cannot be written again: it is relayed as the bytes it came in and raised like any other.
TEST(ServerDispatch, ABroadcastWhoseIdCannotBeWrittenAgainIsRelayedAsItArrived) {
  ServerWithPeers s;
  RawSocket p1 = s.Connect(), p2 = s.Connect();
  const std::string wide = "<!1e+051wide id!>";
  const std::string wider = "<!2E9  1two billion!>";
  p1.SendAll(wide + wider + "<!010010after!>");
  ASSERT_TRUE(QueuedReaches(3));
  EXPECT_NO_THROW(s.server->RaiseMessages());
  ASSERT_EQ(s.messages.size(), 3u);
  EXPECT_EQ(s.messages[0]->MessageID(), 100000);
  EXPECT_EQ(s.messages[1]->MessageID(), 2000000000);
  EXPECT_EQ(s.messages[2]->Message(), "after");
  EXPECT_EQ(ReceiveBytes(p2, wide.size() + wider.size()), wide + wider);

  // A record made from such a frame keeps no trace of the field once parsed again.
  CMessage again = *s.messages[0];
  ASSERT_TRUE(again.ParseStream("<!010011x!>"));
  EXPECT_EQ(again.CreateStream(), "<!010011x!>");
}

TEST(ServerDispatch, SendMessageReachesAllPeersOrTheOneTargetMatchedWithoutRegardToCase) {
  ServerWithPeers s;
  RawSocket p1 = s.Connect(), p2 = s.Connect();
  const std::string id2 = s.IdOf(p2);
  s.server->SendMessage(1001, "to all");
  s.server->SendMessage(1002, "to two", id2);
  s.server->SendMessage(1002, "nobody", " " + id2);  // looked up with its space: no such key
  s.server->SendMessage(1002, "nobody", "10.9.9.9:1");
  s.server->SendMessage(1003, "spaces", "   ");  // a blank target is a broadcast

  const std::string all = "<!010011to all!>", two = "<!010020to two!>", spaces = "<!010031spaces!>";
  EXPECT_EQ(ReceiveBytes(p1, all.size() + spaces.size()), all + spaces);
  EXPECT_EQ(ReceiveBytes(p2, all.size() + two.size() + spaces.size()), all + two + spaces);

  // Keys are matched without regard to case: a key with letters shows it.
  auto& clients = s.server->GetAllClients();
  clients.Add(clients.Item(id2), "Peer-Two");
  s.server->SendMessage(1004, "case", "pEER-tWO");
  EXPECT_EQ(ReceiveBytes(p2, 14), "<!010040case!>");
  ExpectNothingSentTo(s, p1);
}

TEST(ServerDispatch, ReplyRPCAnswersTheAskingPeerOnly) {
  ServerWithPeers s;
  RawSocket asking = s.Connect(), other = s.Connect();
  CRPC request;
  request.SetRPCID(7);
  request.SetParamValues(ValueList{"a", 12});
  asking.SendAll(WireFrame(1, false, request.CreateRPCStream()));
  ASSERT_TRUE(QueuedReaches(1));

  std::shared_ptr<CRPC> answered;
  std::string replyStream;
  s.server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& r) {
    EXPECT_EQ(r->RPCSender(), s.IdOf(asking));
    r->SetReturnString("done");
    replyStream = r->CreateRPCStream();
    s.server->ReplyRPC(r);
    answered = r;
  };
  s.server->RaiseMessages();
  ASSERT_TRUE(answered);
  const std::string reply = WireFrame(1, false, replyStream);
  const std::string got = ReceiveBytes(asking, reply.size());
  EXPECT_EQ(got, reply);
  CMessage parsed;
  ASSERT_TRUE(parsed.ParseStream(got));
  ASSERT_TRUE(parsed.RPC());
  EXPECT_EQ(parsed.RPC()->GUID(), request.GUID());
  EXPECT_EQ(parsed.RPC()->ReturnString(), "done");
  ExpectNothingSentTo(s, other);

  // The asking peer goes away and is swept: the reply is dropped without error.
  std::shared_ptr<CClient> client = s.ClientOf(asking);
  asking.Close();
  ASSERT_TRUE(PumpUntil([&] { return client->GetSocketState() != transport::state::kConnected; }));
  EXPECT_EQ(s.server->ClearStaleClientSockets(), 1);
  EXPECT_NO_THROW(s.server->ReplyRPC(answered));
}

TEST(ServerDispatch, ReplyRPCWithoutSenderFailsWithItsOwnText) {
  auto server = CServerSocket::Create();
  for (const char* sender : {"", "   "}) {
    auto rpc = std::make_shared<CRPC>();
    rpc->RPCSender(sender);
    try {
      server->ReplyRPC(rpc);
      ADD_FAILURE() << "ReplyRPC succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), -2147171500);
      EXPECT_EQ(e.Source(), "Tolvern.DLL");
      EXPECT_EQ(e.Description(),
                "ReplyRPC method call does not have RPC Sender defined - "
                "Tolvern.DLL->CServerSocket.ReplyRPC()");
    }
  }
  EXPECT_TOLVERN_ERROR_TEXT(server->ReplyRPC(nullptr), errc::kObjectNotSet,
                            "Object variable or With block variable not set - "
                            "Tolvern.DLL->CServerSocket.ReplyRPC()");
}

TEST(ServerDispatch, SendMessageChecksOnlyWhileListeningAndRefusesAFrameEndInTheText) {
  auto idle = CServerSocket::Create();
  EXPECT_NO_THROW(idle->SendMessage(5, "a!>b"));
  EXPECT_NO_THROW(idle->SendMessageObject(1001, nullptr));

  ServerWithPeers s;
  RawSocket peer = s.Connect();
  EXPECT_TOLVERN_ERROR_TEXT(s.server->SendMessage(5, "x"), errc::kReservedMessageID,
                            std::string("System message ID is reserved from 1 to 1000.  The "
                                        "system message ID you have entered has not yet been "
                                        "implemented") +
                                kSendSuffix);
  EXPECT_TOLVERN_ERROR_TEXT(s.server->SendMessageObject(5, nullptr), errc::kReservedMessageID,
                            std::string("System message ID is reserved from 1 to 1000.  The "
                                        "system message ID you have entered has not yet been "
                                        "implemented") +
                                kSendSuffix + " - Tolvern.DLL->CServerSocket.SendMessageObject()");
  EXPECT_TOLVERN_ERROR_TEXT(s.server->SendMessage(100000, "x"), errc::kOverflow,
                            std::string("Overflow - Tolvern.DLL->CMessage.CreateStream() - "
                                        "Tolvern.DLL->CClients.SendMessage()") +
                                kSendSuffix);
  try {
    s.server->SendMessage(1001, "a!>b");
    ADD_FAILURE() << "a text with a frame end was sent";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), errc::kInvalidCall);
    EXPECT_NE(e.Description().find("\"!>\""), std::string::npos) << e.Description();
    EXPECT_TRUE(e.Description().size() > std::string(kSendSuffix).size() &&
                e.Description().substr(e.Description().size() - std::string(kSendSuffix).size()) ==
                    kSendSuffix)
        << e.Description();
  }
  ExpectNothingSentTo(s, peer);

  s.server->SendMessageObject(1002, nullptr);
  EXPECT_EQ(ReceiveBytes(peer, 10), "<!010021!>");
  auto ds = std::make_shared<CDataSet>();
  auto row = std::make_shared<CDataRow>();
  row->AddColumn("City", "Oslo");
  ds->AddRow(row);
  const std::string frame = WireFrame(1003, false, ds->CreateDataSetStream());
  s.server->SendMessageObject(1003, ds, ServerWithPeers::IdOf(peer));
  EXPECT_EQ(ReceiveBytes(peer, frame.size()), frame);
}

TEST(ServerDispatch, FramesLongerThanTheMaxPacketSizeAreCutAndArriveJoined) {
  PacketSize tiny(10);
  ServerWithPeers s;
  RawSocket p1 = s.Connect(), p2 = s.Connect();
  const std::string relayed = WireFrame(1001, true, "relayed in pieces of ten characters");
  p1.SendAll(relayed);
  ASSERT_TRUE(s.RaiseUntil(1));
  EXPECT_EQ(ReceiveBytes(p2, relayed.size()), relayed);
  s.server->SendMessage(1002, "sent in pieces");
  EXPECT_EQ(ReceiveBytes(p1, 24), "<!010021sent in pieces!>");
}

/// Three fake connections on a fake listener, peers 10.0.0.7:1 to :3.
struct ThreeFakePeers {
  ThreeFakePeers()
      : setup([this](FakeSocket& s) {
          s.remoteAddress = "10.0.0.7";
          s.remotePort = static_cast<int16_t>(port++);
        }) {
    server->Listen("127.0.0.1", 5000);
    FakeSocket& listener = fakes.Last();
    for (int i = 0; i < 3; ++i) {
      listener.RaiseAccept(10 + i, 0);
      peers.push_back(&fakes.Last());
    }
  }
  int Writes(int peer) const {
    int n = 0;
    for (const auto& call : peers[peer]->calls) n += call == "Write";
    return n;
  }

  FakeSockets fakes;
  int port = 0;
  FakeSetup setup;
  std::shared_ptr<CServerSocket> server = CServerSocket::Create();
  std::vector<FakeSocket*> peers;
};

TEST(ServerDispatch, PiecesFollowTheMaxPacketSize) {
  const struct {
    int32_t packetSize;
    std::size_t frameSize;
    std::vector<std::size_t> pieces;
  } cases[] = {
      {10, 25, {10, 10, 5}},
      {10, 10, {10}},
      {0, 2500001, {1000000, 1000000, 500001}},
      {0, 2000000, {1000000, 1000000}},
      {0, 1000000, {1000000}},
  };
  // The text passed as it is, and given up (sent from the text itself): the same pieces.
  for (const bool givenUp : {false, true}) {
    for (const auto& c : cases) {
      PacketSize size(c.packetSize);
      ThreeFakePeers f;
      const std::string text(c.frameSize - 10, 'x');
      if (givenUp) {
        f.server->SendMessage(1001, std::string(text), "10.0.0.7:2");
      } else {
        f.server->SendMessage(1001, text, "10.0.0.7:2");
      }
      std::vector<std::size_t> sizes;
      std::string joined;
      for (const auto& piece : f.peers[1]->written) {
        sizes.push_back(piece.size());
        joined += piece;
      }
      EXPECT_EQ(sizes, c.pieces) << c.frameSize << (givenUp ? ", given up" : "");
      EXPECT_EQ(joined, WireFrame(1001, false, text));
      EXPECT_TRUE(f.peers[0]->written.empty());
    }
  }
}

TEST(ServerDispatch, APeerResetDuringABroadcastDoesNotStopTheOthers) {
  PacketSize size(10);
  ThreeFakePeers f;
  f.peers[1]->failures.emplace("Write", transport::SocketError(transport::wsa::kConnectionReset));
  EXPECT_NO_THROW(f.server->SendMessage(1001, "fifteen letters"));
  const std::vector<std::string> pieces = {"<!010011fi", "fteen lett", "ers!>"};
  EXPECT_EQ(f.peers[0]->written, pieces);
  EXPECT_EQ(f.peers[2]->written, pieces);
  EXPECT_EQ(f.Writes(1), 1);  // skipped once it failed: the rest would be garbage to it

  // A targeted send that fails so ends silently.
  EXPECT_NO_THROW(f.server->SendMessage(1001, "x", "10.0.0.7:2"));
}

TEST(ServerDispatch, OtherSendFailuresEndTheBroadcastAfterThePieceInHand) {
  PacketSize size(10);
  ThreeFakePeers f;
  f.peers[1]->failures.emplace("Write", transport::SocketError(transport::wsa::kInvalidArgument));
  try {
    f.server->SendMessage(1001, "fifteen letters");
    ADD_FAILURE() << "the broadcast succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), transport::wsa::kInvalidArgument);
    EXPECT_EQ(e.Description(), transport::WsaDescription(transport::wsa::kInvalidArgument) +
                                   " - Tolvern.DLL->CClient.SendMessage() - "
                                   "Tolvern.DLL->CClients.SendMessage()" +
                                   kSendSuffix);
  }
  // Every recipient gets a piece before any gets the next: the first has only piece one.
  EXPECT_EQ(f.peers[0]->written, std::vector<std::string>{"<!010011fi"});
  EXPECT_TRUE(f.peers[2]->written.empty());
}

TEST(ServerDispatch, APeerThatStopsReadingIsDroppedAtTheQueueBoundAndTheOthersGetEverything) {
  ServerWithPeers s;
  s.server->SetMaxQueueSize(64 * 1024);
  RawSocket stalled = RawSocket::Connect(s.port, 4096);
  ASSERT_TRUE(PumpUntil([&] { return s.server->GetAllClients().Count() == 1; }));
  RawSocket reader = s.Connect();
  std::shared_ptr<CClient> stalledClient = s.ClientOf(stalled);

  const std::string text(32 * 1024, 'z');
  const std::size_t frameSize = text.size() + 10;
  std::size_t sent = 0;
  std::size_t received = 0;
  while (stalledClient->GetSocketState() == transport::state::kConnected && sent < 4000) {
    s.server->SendMessage(1001, text);
    ++sent;
    PumpUntil([&] {
      received += reader.TryReceive().size();
      return received == sent * frameSize;
    });
  }
  EXPECT_NE(stalledClient->GetSocketState(), transport::state::kConnected);
  EXPECT_EQ(received, sent * frameSize);
  s.server->SendMessage(1002, "still here");
  EXPECT_EQ(ReceiveBytes(reader, 20), "<!010021still here!>");
}

TEST(ServerDispatch, RaiseMessagesInsideAHandlerRaisesOnlyWhatArrivedMeanwhile) {
  ServerWithPeers s;
  RawSocket p1 = s.Connect(), p2 = s.Connect();
  p1.SendAll("<!010010one!><!010010two!>");
  ASSERT_TRUE(QueuedReaches(2));
  std::vector<std::string> order;
  s.server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    order.push_back(m->Message());
    if (m->Message() == "one") {
      p2.SendAll("<!010010three!>");
      ASSERT_TRUE(QueuedReaches(2));  // "two", taken by this call, still counts as waiting
      s.server->RaiseMessages();
    }
  };
  s.server->RaiseMessages();
  EXPECT_EQ(order, (std::vector<std::string>{"one", "three", "two"}));
}

// SocketMSGQueued lets a host raise each arrival as soon as it is queued, with no timer and no
// call after every turn of its loop.
TEST(ServerDispatch, SocketMSGQueuedLetsTheHostRaiseWhatArrivedAtOnce) {
  ServerWithPeers s;
  RawSocket p1 = s.Connect(), p2 = s.Connect();
  int notices = 0;
  s.server->SocketMSGQueued = [&] {
    ++notices;
    s.server->RaiseMessages();
  };
  p1.SendAll("<!010010one!>");
  ASSERT_TRUE(PumpUntil([&] { return s.messages.size() == 1; }));
  p2.SendAll("<!010010two!><!010010three!>");
  ASSERT_TRUE(PumpUntil([&] { return s.messages.size() == 3; }));
  std::vector<std::string> texts;
  for (const auto& m : s.messages) texts.push_back(m->Message());
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_GE(notices, 2);
  EXPECT_LE(notices, 3);  // at most one per arrival
}

// Arrivals on several connections before the loop comes round give one notice; none is posted
// while nobody listens, and one posted before the endpoint went is dropped with it.
TEST(ServerDispatch, SocketMSGQueuedComesOncePerTurnAndOnlyWhileSet) {
  FakeSockets fakes;
  int port = 1043;
  FakeSetup setup([&](FakeSocket& f) {
    f.remoteAddress = "10.0.0.7";
    f.remotePort = static_cast<int16_t>(port++);
  });
  auto server = CServerSocket::Create();
  server->Listen("127.0.0.1", 5000);
  FakeSocket& listener = fakes.Last();
  listener.RaiseAccept(7, 0);
  FakeSocket& a = fakes.Last();
  listener.RaiseAccept(8, 0);
  FakeSocket& b = fakes.Last();
  int notices = 0;
  std::size_t raised = 0;
  server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>&) { ++raised; };
  server->SocketMSGQueued = [&] {
    ++notices;
    server->RaiseMessages();
  };

  a.incoming = "<!010010a!>";
  a.RaiseReceive(0);
  b.incoming = "<!010010b1!><!010010b2!>";
  b.RaiseReceive(0);
  EXPECT_EQ(notices, 0);  // raised from the loop, not inside the arrival
  PumpPending();
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(raised, 3u);

  a.incoming = "<!0100";  // a partial frame queues nothing
  a.RaiseReceive(0);
  PumpPending();
  EXPECT_EQ(notices, 1);

  server->SocketMSGQueued = nullptr;
  a.incoming = "10a2!>";
  a.RaiseReceive(0);
  PumpPending();
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(mglobal::QueuedMessageCount(), 1u);
  server->RaiseMessages();

  server->SocketMSGQueued = [&] { ++notices; };
  b.incoming = "<!010010b3!>";
  b.RaiseReceive(0);
  server.reset();  // the endpoint goes before the loop comes round
  PumpPending();
  EXPECT_EQ(notices, 1);
}

// Messages a RaiseMessages has taken are raised even when a handler closes the endpoint; a
// broadcast among them can then not be relayed (91), and the ones behind it stay queued.
TEST(ServerDispatch, CloseServerSocketInsideAHandlerStillRaisesWhatWasTaken) {
  ServerWithPeers s;
  RawSocket peer = s.Connect();
  peer.SendAll("<!010010one!><!010010two!><!010011three!><!010010four!>");
  ASSERT_TRUE(QueuedReaches(4));
  std::vector<std::string> order;
  s.server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    order.push_back(m->Message());
    s.server->CloseServerSocket();
  };
  EXPECT_TOLVERN_ERROR_TEXT(
      s.server->RaiseMessages(), errc::kObjectNotSet,
      std::string("Object variable or With block variable not set") + kRaiseSuffix);
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(peer.WaitPeerClosed());
  s.server->RaiseMessages();  // the one behind the broadcast is raised next
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "four"}));
  EXPECT_EQ(mglobal::QueuedMessageCount(), 0u);
}

// The same when the handler listens anew: the rest of the batch is raised, and what was still
// waiting in the queue goes with the old connections.
TEST(ServerDispatch, ListenInsideAHandlerStillRaisesTheRestOfTheBatch) {
  ServerWithPeers s;
  RawSocket peer = s.Connect();
  peer.SendAll("<!010010one!><!010010two!><!010010three!>");
  ASSERT_TRUE(QueuedReaches(3));
  std::vector<std::string> order;
  s.server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    order.push_back(m->Message());
    if (m->Message() == "one")
      s.port = StartOnFreePort([&](int p) { s.server->Listen("127.0.0.1", p); });
  };
  EXPECT_NO_THROW(s.server->RaiseMessages());
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(peer.WaitPeerClosed());
}

TEST(ServerDispatch, DroppingTheLastReferenceInsideAHandlerEndsTheEndpointAfterTheCall) {
  ServerWithPeers s;
  RawSocket peer = s.Connect();
  peer.SendAll("<!010010one!><!010011two!>");
  ASSERT_TRUE(QueuedReaches(2));
  std::weak_ptr<CServerSocket> watch = s.server;
  std::vector<std::string> order;
  s.server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    order.push_back(m->Message());
    s.server.reset();
    EXPECT_FALSE(watch.expired());  // kept alive while it dispatches
  };
  CServerSocket* raw = s.server.get();
  raw->RaiseMessages();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(peer.WaitPeerClosed());
}

TEST(ServerDispatch, AHandlerFailureKeepsTheMessagesBehindItQueuedInOrder) {
  ServerWithPeers s;
  RawSocket peer = s.Connect();
  peer.SendAll("<!010010one!><!010010two!><!010010three!><!010010four!>");
  ASSERT_TRUE(QueuedReaches(4));
  std::vector<std::string> order;
  s.server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    order.push_back(m->Message());
    if (m->Message() == "two") throw std::runtime_error("host failure");
    if (m->Message() == "three") throw Error(1234, "Host", "host error");
  };
  // A host's own exception passes unchanged.
  try {
    s.server->RaiseMessages();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "host failure");
  }
  // What arrives meanwhile goes behind what was kept.
  peer.SendAll("<!010010five!>");
  ASSERT_TRUE(QueuedReaches(3));
  // A tolvern::Error gets the RaiseMessages suffix.
  EXPECT_TOLVERN_ERROR_TEXT(s.server->RaiseMessages(), 1234,
                            std::string("host error") + kRaiseSuffix);
  s.server->RaiseMessages();
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "three", "four", "five"}));
}

// Any endpoint's RaiseMessages takes the thread's queue, but each message is relayed through and
// raised on the endpoint whose connection received it: an idle endpoint raises nothing of its
// own and loses nothing of the other's.
TEST(ServerDispatch, AnotherEndpointsRaiseMessagesRelaysAndRaisesThroughTheReceivingOne) {
  ServerWithPeers s;
  RawSocket p1 = s.Connect(), p2 = s.Connect();
  auto idle = CServerSocket::Create();
  int raisedOnIdle = 0;
  idle->SocketMSGReceive = [&](const std::shared_ptr<CMessage>&) { ++raisedOnIdle; };
  p1.SendAll("<!010011all!><!010010later!>");
  ASSERT_TRUE(QueuedReaches(2));
  idle->RaiseMessages();
  EXPECT_EQ(ReceiveBytes(p2, 13), "<!010011all!>");
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.messages[0]->Message(), "all");
  EXPECT_EQ(s.messages[1]->Message(), "later");
  EXPECT_EQ(raisedOnIdle, 0);
  EXPECT_EQ(mglobal::QueuedMessageCount(), 0u);
}

}  // namespace
