// CClient: one accepted connection. It owns the connection's socket and its partial-frame
// buffer, queues every message that arrives on it, and sends frame text on it.
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "common/endpoint.h"
#include "messages/inbound_queue.h"
#include "server/server_impl.h"
#include "transport/large_text.h"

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

CClient::CClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

CClient::~CClient() = default;

CClient::Impl::Impl(const std::shared_ptr<CServerSocket>& endpoint, int64_t maxBufferSize,
                    int64_t maxQueueSize)
    : owner(endpoint.get()), server(endpoint) {
  buffer.SetLimit(maxBufferSize);
  buffer.SetReserveText(&transport::ReserveLargeText);
  objClientSocket = transport::NewSocket();
  objClientSocket->Receive = [this](int16_t code) { objClientSocket_Receive(code); };
  transport::ApplyEndpointSettings(*objClientSocket, transport::SettingsFor::kAccepted,
                                   maxQueueSize);
}

CClient::Impl::~Impl() {
  transport::ReleaseQuietly(objClientSocket);
}

int32_t CClient::GetMessageBufferSize() const {
  return Traced("CClient.GetMessageBufferSize", [&] {
    const std::size_t size = impl_->buffer.Size();
    // The buffer is bounded far below this; the clamp only keeps the type honest.
    return static_cast<int32_t>(
        std::min<std::size_t>(size, static_cast<std::size_t>(std::numeric_limits<int32_t>::max())));
  });
}

void CClient::AcceptSocket(int32_t lSocketHandle) {
  Traced("CClient.AcceptSocket", [&] {
    transport::SocketX* const socket = impl_->objClientSocket.get();
    if (!socket) throw Error::Standard(errc::kObjectNotSet);
    socket->AttachHandle(lSocketHandle);
    impl_->clientId = detail::EndpointID(socket->RemoteAddress(), socket->RemotePort());
  });
}

void CClient::CloseSocket() {
  Traced("CClient.CloseSocket", [&] { transport::DisconnectAndRelease(impl_->objClientSocket); });
}

const std::string& CClient::GetClientID() const noexcept {
  return impl_->clientId;
}

void CClient::SendMessage(std::string_view szMessage) {
  detail::FrameSlice whole;
  whole.parts[0] = szMessage;
  whole.count = 1;
  impl_->SendFramePiece(whole);
}

void CClient::Impl::SendFramePiece(const detail::FrameSlice& piece) {
  Traced("CClient.SendMessage", [&] {
    if (objClientSocket && objClientSocket->State() == transport::state::kConnected)
      objClientSocket->WriteParts(piece.parts, piece.count);
  });
}

int32_t CClient::GetSocketState() const {
  return Traced("CClient.GetSocketState", [&] {
    return impl_->objClientSocket ? impl_->objClientSocket->State() : int32_t{0};
  });
}

std::string CClient::GetSocketStateString() const {
  return Traced("CClient.GetSocketStateString", [&] {
    if (!impl_->objClientSocket) throw Error::Standard(errc::kObjectNotSet);
    return impl_->objClientSocket->StateText();
  });
}

void CClient::Impl::SetMaxBufferSize(int64_t bytes) noexcept {
  buffer.SetLimit(bytes);
}

void CClient::Impl::SetMaxQueueSize(int64_t bytes) {
  if (objClientSocket) objClientSocket->MaxQueueSize(bytes);
}

void CClient::Impl::objClientSocket_Receive(int16_t code) {
  Traced("CClient.objClientSocket_Receive", [&] {
    if (code != 0) return;
    objClientSocket->Read();
    Messages& arrived = ArrivalScratch();
    arrived.clear();
    auto queueArrived = [&] {
      if (arrived.empty()) return;
      for (std::shared_ptr<CMessage>& message : arrived)
        mglobal::QueueMessage(std::move(message), owner);
      arrived.clear();
      if (const std::shared_ptr<CServerSocket> endpoint = server.lock())
        detail::ServerAccess::Of(*endpoint).MessagesQueued();
    };
    // What was complete is queued even if the buffer fails part way (it resynchronises).
    try {
      buffer.FeedOwned(objClientSocket->TakeReceivedText(), clientId, arrived);
    } catch (...) {
      queueArrived();
      throw;
    }
    queueArrived();
  });
}

}  // namespace tolvern
