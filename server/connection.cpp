// CClient: one accepted connection. It owns the connection's socket and its partial-frame
// buffer, queues every message that arrives on it, and sends frame text on it.
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "messages/frame_buffer.h"
#include "messages/frame_text.h"
#include "messages/inbound_queue.h"
#include "tolvern/server_socket.h"
#include "transport/large_text.h"
#include "transport/socketx.h"

namespace tolvern {

namespace {

using Messages = std::vector<std::shared_ptr<CMessage>>;

// The messages of one arrival, reused by every connection of the thread: receiving runs no
// host code, so one arrival is handled completely before the next.
Messages& ArrivalScratch() {
  thread_local Messages messages;
  return messages;
}

}  // namespace

CClient::CClient(const std::shared_ptr<CServerSocket>& owner, int64_t maxBufferSize,
                 int64_t maxQueueSize)
    : buffer_(std::make_unique<FrameBuffer>()), owner_(owner.get()), server_(owner) {
  buffer_->SetLimit(maxBufferSize);
  buffer_->SetReserveText(&transport::ReserveLargeText);
  objClientSocket_ = transport::NewSocket();
  transport::SocketX& socket = *objClientSocket_;
  socket.Receive = [this](int16_t code) { objClientSocket_Receive(code); };
  socket.Blocking(false);
  socket.EventMask(transport::events::kAll);
  // The settings an accepted connection takes: no delay, the system's keep-alive, no linger,
  // the default read size, and the endpoint's bound on unsent bytes.
  socket.NoDelay(true);
  socket.KeepAlive(false);
  socket.Linger(0);
  socket.MaxReadSize(0);
  socket.MaxQueueSize(maxQueueSize);
}

CClient::~CClient() {
  if (objClientSocket_) {
    try {
      if (objClientSocket_->State() != transport::state::kClosed) objClientSocket_->Disconnect();
    } catch (const Error&) {  // closing is best effort here
    }
    objClientSocket_.reset();
  }
}

int32_t CClient::GetMessageBufferSize() const {
  return Traced("CClient.GetMessageBufferSize", [&] {
    const std::size_t size = buffer_->Size();
    // The buffer is bounded far below this; the clamp only keeps the type honest.
    return static_cast<int32_t>(
        std::min<std::size_t>(size, static_cast<std::size_t>(std::numeric_limits<int32_t>::max())));
  });
}

void CClient::AcceptSocket(int32_t lSocketHandle) {
  Traced("CClient.AcceptSocket", [&] {
    if (!objClientSocket_) throw Error::Standard(errc::kObjectNotSet);
    objClientSocket_->AttachHandle(lSocketHandle);
    const std::string& address = objClientSocket_->RemoteAddress();
    const int16_t port = objClientSocket_->RemotePort();
    clientId_ = address + ":" + std::to_string(port);
  });
}

void CClient::CloseSocket() {
  Traced("CClient.CloseSocket", [&] {
    if (!objClientSocket_) return;
    if (objClientSocket_->State() != transport::state::kClosed) objClientSocket_->Disconnect();
    objClientSocket_.reset();
  });
}

void CClient::SendMessage(std::string_view szMessage) {
  detail::FrameSlice whole;
  whole.parts[0] = szMessage;
  whole.count = 1;
  SendFramePiece(whole);
}

void CClient::SendFramePiece(const detail::FrameSlice& piece) {
  Traced("CClient.SendMessage", [&] {
    if (objClientSocket_ && objClientSocket_->State() == transport::state::kConnected)
      objClientSocket_->WriteParts(piece.parts, piece.count);
  });
}

int32_t CClient::GetSocketState() const {
  return Traced("CClient.GetSocketState",
                [&] { return objClientSocket_ ? objClientSocket_->State() : int32_t{0}; });
}

std::string CClient::GetSocketStateString() const {
  return Traced("CClient.GetSocketStateString", [&] {
    if (!objClientSocket_) throw Error::Standard(errc::kObjectNotSet);
    return objClientSocket_->StateText();
  });
}

void CClient::SetMaxBufferSize(int64_t bytes) noexcept {
  buffer_->SetLimit(bytes);
}

void CClient::SetMaxQueueSize(int64_t bytes) {
  if (objClientSocket_) objClientSocket_->MaxQueueSize(bytes);
}

void CClient::objClientSocket_Receive(int16_t code) {
  Traced("CClient.objClientSocket_Receive", [&] {
    if (code != 0) return;
    objClientSocket_->Read();
    Messages& arrived = ArrivalScratch();
    arrived.clear();
    auto queueArrived = [&] {
      if (arrived.empty()) return;
      for (std::shared_ptr<CMessage>& message : arrived)
        mglobal::QueueMessage(std::move(message), owner_);
      arrived.clear();
      if (const std::shared_ptr<CServerSocket> server = server_.lock()) server->MessagesQueued();
    };
    // What was complete is queued even if the buffer fails part way (it resynchronises).
    try {
      buffer_->FeedOwned(objClientSocket_->TakeReceivedText(), clientId_, arrived);
    } catch (...) {
      queueArrived();
      throw;
    }
    queueArrived();
  });
}

}  // namespace tolvern
