// A server endpoint listening on 127.0.0.1 at a free port, with raw TCP peers connected to it
// and the messages its RaiseMessages raised. Everything runs on the test's thread.
//
//   ServerWithPeers s;                      // listening
//   RawSocket a = s.Connect(), b = s.Connect();
//   a.SendAll("<!010010hello!>");
//   ASSERT_TRUE(s.RaiseUntil(1));           // s.messages[0]->Message() == "hello"
//   s.server->SendMessage(1001, "hi", s.IdOf(b));
//   EXPECT_EQ(ReceiveFrames(b, 1), "<!010010hi!>");
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/raw_tcp.h"
#include "tolvern/server_socket.h"

namespace tolvern::test {

struct ServerWithPeers {
  /// Listens on 127.0.0.1 at a free port; records SocketAccept and SocketMSGReceive.
  ServerWithPeers();
  ~ServerWithPeers();
  ServerWithPeers(const ServerWithPeers&) = delete;
  ServerWithPeers& operator=(const ServerWithPeers&) = delete;

  /// Connects a raw peer and pumps until the server has accepted and registered it.
  RawSocket Connect();
  /// The client ID the server gives `peer`: "127.0.0.1:" and its port as a signed 16-bit number.
  static std::string IdOf(const RawSocket& peer);
  /// The server's connection object for `peer`.
  std::shared_ptr<CClient> ClientOf(const RawSocket& peer);

  /// Pumps, calling RaiseMessages on every turn, until `count` messages have been raised in all.
  bool RaiseUntil(std::size_t count);

  std::shared_ptr<CServerSocket> server = CServerSocket::Create();
  int port = 0;
  std::vector<std::string> accepted;                ///< RemoteClientID of each SocketAccept
  std::vector<std::shared_ptr<CMessage>> messages;  ///< each SocketMSGReceive, in order
};

/// Pumps until `peer` has received at least `bytes` bytes; returns what it received.
std::string ReceiveBytes(RawSocket& peer, std::size_t bytes);

/// "<!", the ID in five digits, the flag, the text, "!>": a frame as a peer writes it.
std::string WireFrame(int id, bool broadcast, const std::string& text);

}  // namespace tolvern::test
