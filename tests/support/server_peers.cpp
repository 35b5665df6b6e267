/*
 * Hosts a server endpoint whose handlers fill the fixture's vectors, and matches raw sockets with
 * their connections on the server. The link between the two is the peer's local port: IdOf turns
 * it into a client ID, Connect waits until the server lists that ID, and ClientOf looks it up.
 */
#include "support/server_peers.h"

#include <cstdio>
#include <stdexcept>

#include "support/ports.h"
#include "support/pump.h"

namespace tolvern::test {

ServerWithPeers::ServerWithPeers() {
  server->SocketAccept = [this](const std::string& id, int16_t, const std::string&) {
    accepted.push_back(id);
  };
  server->SocketMSGReceive = [this](const std::shared_ptr<CMessage>& m) { messages.push_back(m); };
  // The handlers are in place before the server listens, so no accept goes unrecorded.
  port = StartOnFreePort([&](int p) { server->Listen("127.0.0.1", p); });
}

ServerWithPeers::~ServerWithPeers() {
  server.reset();
  PumpPending();
}

RawSocket ServerWithPeers::Connect() {
  RawSocket peer = RawSocket::Connect(port);
  const std::string id = IdOf(peer);
  const bool registered = PumpUntil([&] { return server && server->GetAllClients().Contains(id); });
  if (!registered) throw std::runtime_error("the server did not accept " + id);
  return peer;
}

std::string ServerWithPeers::IdOf(const RawSocket& peer) {
  // Ports above 32767 turn negative: 40000 becomes -25536.
  return "127.0.0.1:" + std::to_string(static_cast<int16_t>(peer.LocalPort()));
}

std::shared_ptr<CClient> ServerWithPeers::ClientOf(const RawSocket& peer) {
  return server->GetAllClients().Item(IdOf(peer));
}

bool ServerWithPeers::RaiseUntil(std::size_t count) {
  return PumpUntil([&] {
    server->RaiseMessages();
    return messages.size() >= count;
  });
}

std::string ReceiveBytes(RawSocket& peer, std::size_t bytes) {
  std::string got;
  PumpUntil([&] {
    got += peer.TryReceive();
    return got.size() >= bytes;
  });
  return got;
}

std::string WireFrame(int id, bool broadcast, const std::string& text) {
  // Room for the longest int: 2 + 11 + 1 characters and the terminator make 15.
  char head[16];
  std::snprintf(head, sizeof head, "<!%05d%c", id, broadcast ? '1' : '0');
  return head + text + "!>";
}

}  // namespace tolvern::test
