// A server end played by the test over real loopback TCP: it listens on a free port, takes the
// one connection a client endpoint makes, reads the frames that arrive (with the library's own
// FrameBuffer) and writes exact bytes back. Everything runs on the test's thread: reads never
// wait, so call them from a pump or a loop timer.
//
//   FramePeer peer;
//   auto client = peer.ConnectClient();                 // Connect, Accept, SocketConnect
//   auto answering = peer.AnswerCalls([](CRPC& call) { call.SetReturnString("ok"); });
//   client->RPC(7, 5, returned, "a");                   // the timer answers inside the wait
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "messages/frame_buffer.h"
#include "support/raw_tcp.h"
#include "tolvern/client_socket.h"
#include "tolvern/event_loop.h"
#include "tolvern/message.h"
#include "tolvern/rpc.h"

namespace tolvern::test {

/// The frame of a message (ID 1 and 1001 up; as CMessage::CreateStream writes it).
std::string Frame(int32_t id, const std::string& text, bool broadcast = false);
/// The reply frame to a call record: the record with `returnString` and `dataSet` filled in.
std::string ReplyFrame(CRPC call, const std::string& returnString,
                       std::shared_ptr<CDataSet> dataSet = nullptr);

class FramePeer {
 public:
  FramePeer();
  int Port() const { return listener_.Port(); }
  /// Takes the client's connection, waiting for it in the kernel (no loop turn needed).
  void Accept();
  /// A new client endpoint connected to this peer: accepted here, SocketConnect seen there.
  std::shared_ptr<CClientSocket> ConnectClient();
  /// The connection's port as the server endpoint would render it (16-bit signed).
  int16_t ClientPort() const;
  RawSocket& Socket() { return *socket_; }

  /// Sends exact bytes.
  void Send(std::string_view bytes);
  /// Reads what has arrived (never waits); new messages go to `messages`, bytes to `bytes`.
  void Read();
  /// Pumps the loop until `count` messages have arrived in all (false at the deadline).
  bool WaitForMessages(std::size_t count);

  /// Every byte and every message received so far, in order.
  std::string bytes;
  std::vector<std::shared_ptr<CMessage>> messages;

  /// A loop timer that reads and answers each call request (ID 1) once with its reply frame:
  /// `answer` fills in the results (the record is the decoded request). While the returned
  /// timer lives, calls are answered also inside a client's wait.
  Timer AnswerCalls(std::function<void(CRPC& call)> answer);
  /// The call requests answered so far (decoded), in order.
  std::vector<std::shared_ptr<CRPC>> calls;

 private:
  RawListener listener_;
  std::optional<RawSocket> socket_;
  FrameBuffer frames_;
  std::size_t answered_ = 0;  // messages looked at by AnswerCalls
};

}  // namespace tolvern::test
