// The server endpoint's relay: what it hands to a relay joining it to other hubs (broadcasts
// after the local relay, the host's targeted sends to IDs it does not hold, connections as they
// join and leave; never a reserved ID) and what it delivers from one (to its own clients only,
// never back), over loopback peers with a relay that records.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/error_matchers.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/server_peers.h"
#include "tolvern/relay.h"
#include "tolvern/server_socket.h"

using namespace tolvern;
using namespace tolvern::test;

namespace {

struct Handed {
  std::string kind;  // "broadcast" or "to"
  std::string client;
  int32_t id = 0;
  std::string text;
  bool operator==(const Handed& other) const {
    return kind == other.kind && client == other.client && id == other.id && text == other.text;
  }
};

std::ostream& operator<<(std::ostream& out, const Handed& h) {
  return out << h.kind << "(" << h.client << ", " << h.id << ", " << h.text << ")";
}

struct RecordingRelay : ServerRelay {
  void RelayBroadcast(int32_t id, std::string_view text, const std::string& from) override {
    handed.push_back({"broadcast", from, id, std::string(text)});
  }
  void RelayTo(const std::string& to, int32_t id, std::string_view text) override {
    handed.push_back({"to", to, id, std::string(text)});
  }
  void ClientJoined(const std::string& id) override { events.push_back("+" + id); }
  void ClientLeft(const std::string& id) override { events.push_back("-" + id); }

  std::vector<Handed> handed;
  std::vector<std::string> events;
};

/// Pumps until `peer` has received exactly `expected` (and shows nothing more came with it).
void ExpectReceived(RawSocket& peer, const std::string& expected) {
  EXPECT_EQ(ReceiveBytes(peer, expected.size()), expected);
}

TEST(ServerRelay, IsHandedBroadcastsAndSendsItCannotServeButNeverReservedIDs) {
  ServerWithPeers s;
  RawSocket a = s.Connect();
  auto relay = std::make_shared<RecordingRelay>();
  s.server->SetRelay(relay);  // a is announced at once
  RawSocket b = s.Connect();
  const std::string idA = ServerWithPeers::IdOf(a);
  const std::string idB = ServerWithPeers::IdOf(b);
  EXPECT_EQ(relay->events, (std::vector<std::string>{"+" + idA, "+" + idB}));

  // A's broadcasts: the relay hears the one under a host ID, after b got it here; the reserved
  // IDs, a plain message and an ID the frame cannot hold again stay on this hub.
  a.SendAll(WireFrame(1, true, "7{\\,\\}1{\\,\\}{\\,\\}{\\,\\}{\\,\\}") + WireFrame(5, true, "r") +
            "<!000001zero!>" + WireFrame(1002, false, "plain") + "<!1e+051wide!>" +
            WireFrame(1001, true, "hello"));
  ASSERT_TRUE(s.RaiseUntil(5));  // the call is raised as SocketRPCReceive
  ExpectReceived(b, "<!1e+051wide!>" + WireFrame(1001, true, "hello"));
  EXPECT_EQ(relay->handed, (std::vector<Handed>{{"broadcast", idA, 1001, "hello"}}));
  relay->handed.clear();

  // The host's own: a broadcast (also as a data set), a send to a client here, one to an ID
  // that is not here; a call reply to an ID not here crosses nothing.
  s.server->SendMessage(1003, "to all");
  auto set = std::make_shared<CDataSet>();
  auto row = std::make_shared<CDataRow>();
  row->AddColumn("City", "Oslo");
  set->AddRow(row);
  s.server->SendMessageObject(1004, set);
  s.server->SendMessage(1005, "to b", idB);
  s.server->SendMessage(1006, "far away", "10.9.9.9:77");
  s.server->SendMessage(1, "reply", "10.9.9.9:77");
  EXPECT_TOLVERN_ERROR(s.server->SendMessage(100000, "too wide", "10.9.9.9:77"), 6);
  EXPECT_TOLVERN_ERROR(s.server->SendMessage(1007, "a!>b", "10.9.9.9:77"), 5);
  EXPECT_EQ(relay->handed, (std::vector<Handed>{{"broadcast", "", 1003, "to all"},
                                                {"broadcast", "", 1004, set->CreateDataSetStream()},
                                                {"to", "10.9.9.9:77", 1006, "far away"}}));
  ExpectReceived(b, WireFrame(1003, true, "to all") +
                        WireFrame(1004, true, set->CreateDataSetStream()) +
                        WireFrame(1005, false, "to b"));
  ExpectReceived(
      a, WireFrame(1003, true, "to all") + WireFrame(1004, true, set->CreateDataSetStream()));
}

TEST(ServerRelay, HearsEachConnectionLeaveOnceHoweverItGoes) {
  ServerWithPeers s;
  auto relay = std::make_shared<RecordingRelay>();
  s.server->SetRelay(relay);
  RawSocket a = s.Connect();
  RawSocket b = s.Connect();
  RawSocket c = s.Connect();
  RawSocket d = s.Connect();
  const std::string idA = ServerWithPeers::IdOf(a), idB = ServerWithPeers::IdOf(b);
  const std::string idC = ServerWithPeers::IdOf(c), idD = ServerWithPeers::IdOf(d);
  relay->events.clear();

  a.Close();  // the peer leaves
  ASSERT_TRUE(PumpUntil([&] { return relay->events.size() == 1; }));
  b.Reset();  // a reset
  ASSERT_TRUE(PumpUntil([&] { return relay->events.size() == 2; }));
  s.ClientOf(c)->CloseSocket();  // the host closes it
  EXPECT_EQ(relay->events, (std::vector<std::string>{"-" + idA, "-" + idB, "-" + idC}));
  s.server->ClearStaleClientSockets();  // the sweep adds nothing
  EXPECT_EQ(relay->events.size(), 3u);

  // A relay replaced hears the rest leave; the new one hears them join.
  auto next = std::make_shared<RecordingRelay>();
  s.server->SetRelay(next);
  EXPECT_EQ(relay->events.back(), "-" + idD);
  EXPECT_EQ(next->events, (std::vector<std::string>{"+" + idD}));
  s.server->CloseServerSocket();
  EXPECT_EQ(next->events, (std::vector<std::string>{"+" + idD, "-" + idD}));
  EXPECT_EQ(relay->events.size(), 4u);
}

TEST(ServerRelay, AGoneRelayLeavesTheEndpointOnItsOwn) {
  ServerWithPeers s;
  RawSocket a = s.Connect();
  RawSocket b = s.Connect();
  auto relay = std::make_shared<RecordingRelay>();
  s.server->SetRelay(relay);
  relay.reset();
  a.SendAll(WireFrame(1001, true, "still relayed here"));
  ASSERT_TRUE(s.RaiseUntil(1));
  s.server->SendMessage(1002, "and this", "10.9.9.9:1");  // nobody to hand it to: nothing sent
  ExpectReceived(b, WireFrame(1001, true, "still relayed here"));
}

TEST(ServerRelay, DeliversWhatArrivesToItsOwnClientsOnlyAndNeverBack) {
  ServerWithPeers s;
  auto relay = std::make_shared<RecordingRelay>();
  s.server->SetRelay(relay);
  EXPECT_EQ(s.server->DeliverRelayedBroadcast(2000, "nobody yet"), 0);
  RawSocket a = s.Connect();
  RawSocket b = s.Connect();
  const std::string idA = ServerWithPeers::IdOf(a);

  EXPECT_EQ(s.server->DeliverRelayedBroadcast(2001, "to every client"), 2);
  EXPECT_TRUE(s.server->DeliverRelayedMessage(idA, 2002, "to a"));
  EXPECT_FALSE(s.server->DeliverRelayedMessage("10.9.9.9:1", 2003, "to nobody here"));
  EXPECT_FALSE(s.server->DeliverRelayedMessage("  ", 2003, "blank"));
  ExpectReceived(a, WireFrame(2001, true, "to every client") + WireFrame(2002, false, "to a"));
  ExpectReceived(b, WireFrame(2001, true, "to every client"));
  EXPECT_TRUE(relay->handed.empty());  // never handed back
  s.server->RaiseMessages();
  EXPECT_TRUE(s.messages.empty());  // nor raised to the host

  // What no hub may hand a client.
  struct Refused {
    int32_t id;
    std::string text;
    int32_t error;
  };
  for (const Refused& r :
       {Refused{1, "x", 5}, Refused{1000, "x", 5}, Refused{0, "x", 5}, Refused{-7, "x", 5},
        Refused{2004, "a!>b", 5}, Refused{100000, "x", 6}}) {
    SCOPED_TRACE(r.id);
    EXPECT_TOLVERN_ERROR(s.server->DeliverRelayedBroadcast(r.id, r.text), r.error);
    EXPECT_TOLVERN_ERROR(s.server->DeliverRelayedMessage(idA, r.id, r.text), r.error);
  }
  EXPECT_EQ(s.server->DeliverRelayedBroadcast(2005, "after them"), 2);
  ExpectReceived(a, WireFrame(2005, true, "after them"));
}

}  // namespace
