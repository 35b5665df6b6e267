// Traffic through a proxy that re-cuts the byte stream at random, down to one byte at a time:
// messages, broadcasts, data sets and calls in both directions each arrive exactly once, in
// order and unchanged, however the bytes are cut into arrivals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/pump.h"
#include "support/recording_client.h"
#include "support/recutting_proxy.h"
#include "support/server_peers.h"
#include "tolvern/tolvern.h"

using namespace tolvern;
using namespace tolvern::test;
using namespace std::chrono_literals;

namespace {

// Message IDs by sender and kind, so each receiver can check every source's order.
constexpr int32_t kFromA = 1001, kBroadcastFromA = 1002, kDataSetFromA = 1003, kFromB = 1004;
constexpr int32_t kToA = 2001, kToAll = 2002, kDataSetToB = 2003;

// Texts with the characters that matter to the frame and stream formats ("<", "!", ">", the
// separators' backslashes and braces, spaces, a NUL), but never the frame end "!>".
std::string MessageText(std::mt19937& random, std::size_t longest) {
  static constexpr char kAlphabet[] = "ab <!>\\{},;FRC\n\x01\xff";
  // The upper bound is inclusive and sizeof counts the literal's terminating NUL, so index sizeof
  // - 1 picks that NUL as a real character of the text.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 1);  // NUL included
  std::size_t length = std::uniform_int_distribution<std::size_t>(0, 200)(random);
  // One text in sixteen redraws its length up to `longest`; the rest stay at 200 or below. With
  // the 3000 passed by the test, some texts outgrow the 700-byte packet size set there.
  if (random() % 16 == 0) length = std::uniform_int_distribution<std::size_t>(0, longest)(random);
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    char c = kAlphabet[pick(random)];
    // A ">" right after "!" would spell the frame end inside the text, so it becomes "<": a drawn
    // "a!>" is stored as "a!<". The length stays as drawn.
    if (c == '>' && !text.empty() && text.back() == '!') c = '<';
    text.push_back(c);
  }
  return text;
}

// Call parameters: no separator characters and no frame end.
std::string ParamText(std::mt19937& random) {
  static constexpr char kAlphabet[] = "xyz 09<>!";
  // Here the bound is sizeof - 2, which leaves the terminating NUL out, unlike in MessageText. "+"
  // is not in the alphabet either, so parameters joined with "+" keep their boundaries visible.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string text;
  for (int n = std::uniform_int_distribution<int>(1, 12)(random); n > 0; --n) {
    char c = kAlphabet[pick(random)];
    if (c == '>' && !text.empty() && text.back() == '!') c = 'x';
    text.push_back(c);
  }
  return text;
}

std::shared_ptr<CDataSet> RandomTable(std::mt19937& random) {
  auto table = std::make_shared<CDataSet>();
  for (int r = std::uniform_int_distribution<int>(1, 4)(random); r > 0; --r) {
    auto row = std::make_shared<CDataRow>();
    // The counter runs down, so a row of three columns gets c3, c2, c1 in that order; names within
    // a row never repeat.
    for (int c = std::uniform_int_distribution<int>(1, 5)(random); c > 0; --c)
      row->AddColumn("c" + std::to_string(c), std::to_string(random() % 100000));
    table->AddRow(row);
  }
  return table;
}

struct Expected {
  int32_t id;
  std::string text;
  bool broadcast;
};

// The messages of `got` whose ID is one of `ids`, as {id, text, broadcast}.
std::vector<Expected> Select(const std::vector<std::shared_ptr<CMessage>>& got,
                             std::set<int32_t> ids) {
  // Arrival order is kept and other IDs are dropped. That lets a receiver with two sources be
  // checked one source at a time, since messages from different sources may interleave freely.
  std::vector<Expected> out;
  for (const auto& m : got)
    if (ids.count(m->MessageID())) out.push_back({m->MessageID(), m->Message(), m->Broadcast()});
  return out;
}

void ExpectSame(const std::vector<Expected>& got, const std::vector<Expected>& want,
                const char* what) {
  // A failed ASSERT returns from this helper only, which keeps the loop from indexing past the end
  // of `got`; the calling test carries on with its next check.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << what << " #" << i;
    EXPECT_EQ(got[i].text, want[i].text) << what << " #" << i;
    EXPECT_EQ(got[i].broadcast, want[i].broadcast) << what << " #" << i;
  }
}

struct Case {
  const char* name;
  RecuttingProxy::Cut cut;
  int actions;  // random sends and calls
  uint32_t seed;
};

// GoogleTest finds this by argument-dependent lookup and shows the case by name instead of dumping
// the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class Recut : public ::testing::TestWithParam<Case> {};

// Each send also records what its receivers should see, in one list per source and receiver. Calls
// are checked on the spot; messages are compared after the loop, once everything has arrived.
TEST_P(Recut, EveryMessageAndCallArrivesOnceInOrderUnchanged) {
  const Case& c = GetParam();
  std::mt19937 random(c.seed);
  // Frames longer than the packet size also go out cut by their senders.
  CClientSocket::Create()->SetMaxPacketSize(700);
  // The destructor sets the packet size to 0 on every way out, including the early return of a
  // failed ASSERT, so the 700 does not carry over into later cases.
  struct RestorePacketSize {
    ~RestorePacketSize() { CClientSocket::Create()->SetMaxPacketSize(0); }
  } restore;

  ServerWithPeers site;
  CServerSocket& server = *site.server;
  int answered = 0;
  // The reply is computable by the caller from its own parameters: "xy" and "z9" come back as
  // "xy+z9", with a one-row table whose Count is "2".
  server.SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
    std::string joined;
    for (const std::string& p : *call->ParamValues()) joined += (joined.empty() ? "" : "+") + p;
    call->SetReturnString(joined);
    auto table = std::make_shared<CDataSet>();
    auto row = std::make_shared<CDataRow>();
    row->AddColumn("Count", std::to_string(call->ParamValues()->Count()));
    table->AddRow(row);
    call->SetReturnDataSet(table);
    server.ReplyRPC(call);
    ++answered;
  };
  // The action loop below never raises messages itself; this timer does it whenever the event loop
  // runs, so `raising` must live as long as the test pumps.
  Timer raising = EventLoop::Current().Every(1ms, [&] { server.RaiseMessages(); });

  RecuttingProxy proxy(site.port, c.cut, c.seed);
  RecordingClient a, b;
  ASSERT_TRUE(a.ConnectTo(proxy.Port()));
  // B connects only after A has been accepted. This fixes the order of connections, so upstream 0
  // is A and upstream 1 is B, which the check on `accepted` confirms.
  ASSERT_TRUE(PumpUntil([&] { return site.accepted.size() == 1; }));
  ASSERT_TRUE(b.ConnectTo(proxy.Port()));
  ASSERT_TRUE(PumpUntil([&] { return site.accepted.size() == 2; }));
  const std::string idA = proxy.UpstreamId(0), idB = proxy.UpstreamId(1);
  ASSERT_EQ(site.accepted, (std::vector<std::string>{idA, idB}));

  // What each receiver saw held as a partial frame between pieces: proof the cuts landed.
  std::set<int32_t> serverPartials, clientPartials;
  proxy.AfterPieces = [&] {
    for (const auto& client : server.GetAllClients())
      serverPartials.insert(client->GetMessageBufferSize());
    clientPartials.insert(a.socket->GetMessageBufferSize());
    clientPartials.insert(b.socket->GetMessageBufferSize());
  };

  std::vector<Expected> toServerFromA, toServerFromB, toA, toBFromA, toBFromServer;
  std::vector<std::string> tablesFromA, tablesToB;
  int calls = 0;
  for (int i = 0; i < c.actions; ++i) {
    const std::string text = MessageText(random, 3000);
    // Values 0 to 6 are sends; 7 and 8 both fall to the default, so about two actions in nine are
    // calls.
    switch (random() % 9) {
      case 0:
        a.socket->SendMessage(kFromA, text);
        toServerFromA.push_back({kFromA, text, false});
        break;
      case 1:
        // A's broadcast is expected at the server and at B, but not back at A.
        a.socket->SendMessage(kBroadcastFromA, text, true);
        toServerFromA.push_back({kBroadcastFromA, text, true});
        toBFromA.push_back({kBroadcastFromA, text, true});
        break;
      case 2: {
        const auto table = RandomTable(random);
        a.socket->SendMessageObject(kDataSetFromA, table);
        // The receiver's message text is expected to equal the table's stream, so the stream is
        // kept both as text here and for the decoding check at the end.
        tablesFromA.push_back(table->CreateDataSetStream());
        toServerFromA.push_back({kDataSetFromA, tablesFromA.back(), false});
        break;
      }
      case 3:
        b.socket->SendMessage(kFromB, text);
        toServerFromB.push_back({kFromB, text, false});
        break;
      case 4:
        server.SendMessage(kToA, text, idA);
        toA.push_back({kToA, text, false});
        break;
      case 5:
        server.SendMessage(kToAll, text);
        toA.push_back({kToAll, text, true});
        toBFromServer.push_back({kToAll, text, true});
        break;
      case 6: {
        const auto table = RandomTable(random);
        server.SendMessageObject(kDataSetToB, table, idB);
        tablesToB.push_back(table->CreateDataSetStream());
        toBFromServer.push_back({kDataSetToB, tablesToB.back(), false});
        break;
      }
      default: {
        RecordingClient& caller = random() % 2 ? a : b;
        std::vector<std::string> params;
        for (int n = std::uniform_int_distribution<int>(2, 5)(random); n > 0; --n)
          params.push_back(ParamText(random));
        ValueList values(params.begin(), params.end());
        std::string joined;
        for (const std::string& p : params) joined += (joined.empty() ? "" : "+") + p;
        std::shared_ptr<CDataSet> returned;
        EXPECT_EQ(caller.socket->RPC(7, 60, returned, values), joined);
        ASSERT_NE(returned, nullptr);
        // Rows are counted from 1: this is the only row the handler added.
        EXPECT_EQ(returned->GetRow(1)->GetColumnValue("Count"), std::to_string(params.size()));
        ++calls;
        break;
      }
    }
  }

  const std::size_t toServer = toServerFromA.size() + toServerFromB.size();
  const std::size_t toBCount = toBFromA.size() + toBFromServer.size();
  // The wait uses >= so that a duplicate also ends it at once and then fails the exact counts
  // below, instead of running into the timeout.
  ASSERT_TRUE(PumpUntil(
      [&] {
        return site.messages.size() >= toServer && a.received.size() >= toA.size() &&
               b.received.size() >= toBCount;
      },
      120s))
      << "server " << site.messages.size() << "/" << toServer << ", A " << a.received.size() << "/"
      << toA.size() << ", B " << b.received.size() << "/" << toBCount;
  // Nothing more trickles in behind: every count balances exactly.
  PumpUntil([] { return false; }, 50ms);
  EXPECT_EQ(site.messages.size(), toServer);
  EXPECT_EQ(a.received.size(), toA.size());
  EXPECT_EQ(b.received.size(), toBCount);
  EXPECT_EQ(answered, calls);

  std::vector<std::shared_ptr<CMessage>> fromA, fromB;
  // Whatever is not from A lands in `fromB`, so a message with an unknown sender is caught by the
  // next loop.
  for (const auto& m : site.messages) (m->FromClient() == idA ? fromA : fromB).push_back(m);
  for (const auto& m : fromB) EXPECT_EQ(m->FromClient(), idB);
  // Select silently drops unexpected IDs, but the totals were compared above: if every selected
  // list has its expected size too, no stray message can be left over.
  ExpectSame(Select(fromA, {kFromA, kBroadcastFromA, kDataSetFromA}), toServerFromA, "A to server");
  ExpectSame(Select(fromB, {kFromB}), toServerFromB, "B to server");
  ExpectSame(Select(a.received, {kToA, kToAll}), toA, "server to A");
  ExpectSame(Select(b.received, {kBroadcastFromA}), toBFromA, "A to B, relayed");
  ExpectSame(Select(b.received, {kToAll, kDataSetToB}), toBFromServer, "server to B");
  // Data sets decode back to the tables sent.
  std::size_t t = 0;
  for (const auto& m : fromA) {
    if (m->MessageID() != kDataSetFromA) continue;
    ASSERT_NE(m->DataSet(), nullptr);
    // `t` advances only on data set messages, so the n-th one received is compared with the n-th
    // one sent; at() throws if there are more than were sent.
    EXPECT_EQ(m->DataSet()->CreateDataSetStream(), tablesFromA.at(t++));
  }
  t = 0;
  for (const auto& m : b.received) {
    if (m->MessageID() != kDataSetToB) continue;
    ASSERT_NE(m->DataSet(), nullptr);
    EXPECT_EQ(m->DataSet()->CreateDataSetStream(), tablesToB.at(t++));
  }
  // An empty buffer on every socket shows that no part of a frame was left behind.
  EXPECT_EQ(a.socket->GetMessageBufferSize(), 0);
  EXPECT_EQ(b.socket->GetMessageBufferSize(), 0);
  for (const auto& client : server.GetAllClients()) EXPECT_EQ(client->GetMessageBufferSize(), 0);

  // Holds for the first three cases. Pieces of up to 64 KiB can carry whole frames, so that case
  // promises no minimum of partial sizes. The sets count distinct sizes, not occurrences.
  if (c.cut.longest <= 100) {
    // Small cuts leave frames in parts on both sides many times over.
    EXPECT_GT(serverPartials.size(), 10u);
    EXPECT_GT(clientPartials.size(), 10u);
  }
  std::printf(
      "%s: %llu pieces, %llu bytes; to server %zu, to A %zu, to B %zu, calls %d; partial "
      "frame sizes seen: server %zu, clients %zu\n",
      c.name, static_cast<unsigned long long>(proxy.Pieces()),
      static_cast<unsigned long long>(proxy.Bytes()), toServer, toA.size(), toBCount, calls,
      serverPartials.size(), clientPartials.size());
}

const Case kCases[] = {
    {"OneByteAtATime", {1, 1}, 200, 11},
    {"UpToSevenBytes", {1, 7}, 500, 12},
    {"UpToAHundredBytes", {1, 100}, 1000, 13},
    {"UpTo64KiB", {1, 65536}, 2000, 14},
};

INSTANTIATE_TEST_SUITE_P(Cuts, Recut, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // The name becomes part of the test's name, so each must be unique and
                           // use only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
