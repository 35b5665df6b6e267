// A client endpoint that records what it raises: the messages in order, the outcome of its
// connection attempt and the closes. Lives at a fixed address (the handlers point at it).
//
//   RecordingClient c;
//   ASSERT_TRUE(c.ConnectTo(port));          // pumps until SocketConnect
//   c.socket->SendMessage(1001, "hi");
//   PumpUntil([&] { return c.received.size() == 1; });
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tolvern/client_socket.h"
#include "tolvern/message.h"

namespace tolvern::test {

struct RecordingClient {
  RecordingClient();
  ~RecordingClient();
  RecordingClient(const RecordingClient&) = delete;
  RecordingClient& operator=(const RecordingClient&) = delete;

  /// Connects to 127.0.0.1:`port` and pumps until SocketConnect; true when it connected.
  bool ConnectTo(int port);
  /// The texts of the messages received under `id`, in order.
  std::vector<std::string> Texts(int32_t id) const;

  std::shared_ptr<CClientSocket> socket = CClientSocket::Create();
  std::vector<std::shared_ptr<CMessage>> received;  ///< each SocketMSGReceive, in order
  int16_t connectCode = -1;                         ///< of the last SocketConnect
  int connects = 0;                                 ///< SocketConnect events so far
  int closes = 0;                                   ///< SocketClose events so far
  int16_t closeCode = -1;                           ///< of the last SocketClose
};

}  // namespace tolvern::test
