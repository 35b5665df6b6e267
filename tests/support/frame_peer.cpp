/*
 * Plays the server end of one loopback connection for a client endpoint under test. Accept fills
 * socket_. Read then drains what has arrived into bytes and feeds it to the frame buffer, which
 * appends decoded messages. WaitForMessages and the AnswerCalls timer both drive Read, so they
 * share one message list.
 */
#include "support/frame_peer.h"

#include <stdexcept>
#include <utility>

#include "support/pump.h"

namespace tolvern::test {

std::string Frame(int32_t id, const std::string& text, bool broadcast) {
  CMessage message;
  message.MessageID(id);
  message.Broadcast(broadcast);
  message.Message(text);
  return message.CreateStream();
}

std::string ReplyFrame(CRPC call, const std::string& returnString,
                       std::shared_ptr<CDataSet> dataSet) {
  call.SetReturnString(returnString);
  call.SetReturnDataSet(std::move(dataSet));
  return Frame(1, call.CreateRPCStream());
}

FramePeer::FramePeer() : listener_(RawListener::Open()) {}

void FramePeer::Accept() {
  socket_.emplace(listener_.Accept());
  // Small writes leave at once, as the endpoints' own do.
  net::SetOption(socket_->fd(), net::Option::kNoDelay, 1);
}

// Connect only starts the connection, so Accept can follow on the same thread. The pump then lets
// the client's own event come through.
std::shared_ptr<CClientSocket> FramePeer::ConnectClient() {
  auto client = CClientSocket::Create();
  bool connected = false;
  client->SocketConnect = [&connected](int16_t code, const std::string&) { connected = code == 0; };
  client->Connect("127.0.0.1", Port());
  Accept();
  if (!PumpUntil([&] { return connected; }))
    throw std::runtime_error("FramePeer: the client did not connect");
  // The handler refers to the local variable connected, so it must be gone before this method
  // returns.
  client->SocketConnect = nullptr;
  return client;
}

int16_t FramePeer::ClientPort() const {
  if (!socket_) throw std::logic_error("FramePeer: nothing accepted yet");
  // The peer's port is the client's local port: read it from the other end's view.
  const int port = net::PeerPort(socket_->fd());
  if (port < 0) throw std::runtime_error("getpeername failed");
  // Ports above 32767 wrap to negative: 40000 gives -25536.
  return static_cast<int16_t>(port);
}

void FramePeer::Send(std::string_view data) {
  if (!socket_) throw std::logic_error("FramePeer: nothing accepted yet");
  socket_->SendAll(data);
}

void FramePeer::Read() {
  if (!socket_) return;
  const std::string arrived = socket_->TryReceive();
  if (arrived.empty()) return;
  bytes += arrived;
  frames_.Feed(arrived, "", messages);
}

bool FramePeer::WaitForMessages(std::size_t count) {
  return PumpUntil([&] {
    Read();
    return messages.size() >= count;
  });
}

Timer FramePeer::AnswerCalls(std::function<void(CRPC& call)> answer) {
  return EventLoop::Current().Every(std::chrono::milliseconds(1), [this, answer] {
    Read();
    // answered_ also moves past messages that are no call requests, so each message is looked at
    // once across timer ticks.
    for (; answered_ < messages.size(); ++answered_) {
      const std::shared_ptr<CRPC> call = messages[answered_]->RPC();
      if (messages[answered_]->MessageID() != 1 || !call) continue;
      calls.push_back(call);
      answer(*call);
      Send(Frame(1, call->CreateRPCStream()));
    }
  });
}

}  // namespace tolvern::test
