// A server endpoint's receive path end to end, on fake sockets: two accepted connections receive
// arbitrary bytes in an arbitrary interleaving, and RaiseMessages runs between arrivals. The
// input is
//   [limit selector] [event count k] [k events] stream...
// An event byte with bit 0x80 set runs RaiseMessages; otherwise bit 0x40 picks the connection,
// which receives the next (low six bits) bytes of the stream. The rest goes to connection 0.
// Each connection's messages must reach the host exactly once, in order, as when its bytes are
// fed whole to one partial-frame buffer: calls as SocketRPCReceive with RPCSender set, the rest
// as SocketMSGReceive; RaiseMessages never fails. A broadcast under a host's ID (1001 and up)
// is relayed to the other connection first, as the frame the record makes, or with the ID field
// it arrived with when the ID is beyond the five-digit field; one under the library's IDs (1 to
// 1000, 0 or less) is relayed to nobody.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "messages/frame_buffer.h"
#include "messages/message_wire.h"
#include "server/inbound_queue.h"
#include "support/fake_setup.h"
#include "support/fake_socket.h"
#include "tolvern/server_socket.h"

using namespace tolvern;
using namespace tolvern::fuzz;

namespace {

struct Expected {
  std::vector<std::string> events;  // what the host must see, in order
  std::string relayed;              // the frames this connection's broadcasts relay
};

std::string MessageEvent(const MessageValue& m) {
  return "message " + Describe(m);
}
std::string CallEvent(const RpcValue& rpc, const std::string& sender) {
  return "call from " + sender + " " + Describe(rpc);
}

Expected FeedWhole(std::string_view bytes, const std::string& clientId, int64_t limit) {
  FrameBuffer buffer;
  buffer.SetLimit(limit);
  std::vector<std::shared_ptr<CMessage>> out;
  buffer.Feed(bytes, clientId, out);
  Expected expected;
  for (const auto& m : out) {
    if (m->Broadcast() && m->MessageID() >= 1001) {
      const std::string_view field = detail::MessageWire::ArrivedIdField(*m);
      if (field.empty()) {
        expected.relayed += m->CreateStream();
      } else {
        expected.relayed.append("<!").append(field).append("1").append(m->Message()).append("!>");
      }
    }
    const MessageValue value = Snapshot(*m);
    if (m->MessageID() == 1 && m->RPC())
      expected.events.push_back(CallEvent(*value.rpc, clientId));
    else
      expected.events.push_back(MessageEvent(value));
  }
  return expected;
}

std::string Joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  EventInput input;
  if (!SplitEventInput(data, size, input)) return 0;
  const int64_t limit = input.limit;

  test::FakeSockets fakes;
  int16_t nextPort = 1043;
  test::FakeSetup setup([&](test::FakeSocket& s) {
    s.remoteAddress = "10.0.0.7";
    s.remotePort = nextPort++;
  });
  auto server = CServerSocket::Create();
  std::vector<std::string> seen[2];
  std::string ids[2];
  const auto indexOf = [&](const std::string& id) -> std::vector<std::string>& {
    Require(id == ids[0] || id == ids[1], "a message names no connection", id);
    return seen[id == ids[0] ? 0 : 1];
  };
  server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
    indexOf(m->FromClient()).push_back(MessageEvent(Snapshot(*m)));
  };
  server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& rpc) {
    indexOf(rpc->RPCSender()).push_back(CallEvent(Snapshot(*rpc), rpc->RPCSender()));
  };
  server->Listen("127.0.0.1", 5000);
  server->SetMaxBufferSize(limit);
  test::FakeSocket& listener = fakes.Last();
  test::FakeSocket* peers[2];
  for (int i = 0; i < 2; ++i) {
    listener.RaiseAccept(101 + i, 0);
    peers[i] = &fakes.Last();
    ids[i] = server->GetAllClients().Item(i + 1)->GetClientID();
  }
  Require(server->GetAllClients().Count() == 2, "an accepted connection was not registered");

  const auto raise = [&] {
    try {
      server->RaiseMessages();
    } catch (const Error& e) {
      Require(false, "RaiseMessages failed", e.Description());
    }
  };
  std::string received[2];
  const auto receive = [&](int i, std::string_view bytes) {
    received[i].append(bytes);
    peers[i]->incoming.assign(bytes);
    Require(peers[i]->RaiseReceive(0), "a connection was released while receiving");
  };

  for (std::size_t i = 0; i < input.eventCount; ++i) {
    const uint8_t event = input.events[i];
    if (event & 0x80) {
      raise();
      continue;
    }
    receive((event & 0x40) ? 1 : 0, input.Next(event & 0x3f));
  }
  receive(0, input.Rest());
  raise();
  Require(mglobal::QueuedMessageCount() == 0, "RaiseMessages does not drain the queue");

  for (int i = 0; i < 2; ++i) {
    const Expected expected = FeedWhole(received[i], ids[i], limit);
    Require(seen[i] == expected.events,
            "a connection's messages were lost, repeated or reordered on the way to the host",
            ids[i] + ": got " + std::to_string(seen[i].size()) + " of " +
                std::to_string(expected.events.size()));
    Require(Joined(peers[1 - i]->written) == expected.relayed,
            "a connection's broadcasts were not relayed to the other one exactly", ids[i]);
  }
  return 0;
}
