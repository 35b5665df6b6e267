// CClientSocket: construction, connecting, the connection's events, closing and sending.
#include <algorithm>
#include <limits>
#include <string_view>

#include "client/client_impl.h"
#include "common/endpoint.h"
#include "common/numeric_text.h"
#include "common/text.h"
#include "messages/frame_text.h"
#include "messages/packet_size.h"
#include "transport/host_lookup.h"

namespace tolvern {
namespace {

constexpr const char* kAddressErrorSource = "CCLientSocket";
constexpr const char* kAddressErrorText = "TCP/IP Address Must Be In ###.###.###.### format";

/// What a general text-to-number test accepts (digits, sign, decimal point, exponent,
/// surrounding spaces). GetNumericText answers "0" for anything else.
bool ReadsAsNumber(std::string_view text) {
  return detail::GetNumericText(text) != "0" || detail::TrimSpaces(text) == "0";
}

std::string WithoutDots(const std::string& address) {
  std::string digits = address;
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  return digits;
}

}  // namespace

// ---- Construction and destruction ----------------------------------------------------------

std::shared_ptr<CClientSocket> CClientSocket::Create() {
  return std::make_shared<CClientSocket>(Passkey());
}

CClientSocket::CClientSocket(Passkey) : impl_(std::make_unique<Impl>(*this)) {}

CClientSocket::~CClientSocket() = default;

CClientSocket::Impl::~Impl() {
  transport::ReleaseQuietly(socket_);
}

// ---- Public operations ---------------------------------------------------------------------

void CClientSocket::Connect(const std::string& szServerAddress, int32_t lServerPort) {
  const std::shared_ptr<CClientSocket> self = shared_from_this();  // the look-up runs the loop
  impl_->Connect(szServerAddress, lServerPort);
}

void CClientSocket::CloseSocket() {
  impl_->CloseSocket();
}

void CClientSocket::SendMessageObject(int32_t lMessageID, const std::shared_ptr<CDataSet>& oDataSet,
                                      bool bBroadcast) {
  impl_->SendMessageObject(lMessageID, oDataSet, bBroadcast);
}

void CClientSocket::SendMessage(int32_t lMessageID, const std::string& szMessageText,
                                bool bBroadcast) {
  impl_->SendMessage(lMessageID, szMessageText, bBroadcast);
}

std::string CClientSocket::GetServerID() const {
  return impl_->serverID_;
}

std::string CClientSocket::GetClientID() const {
  return impl_->clientID_;
}

void CClientSocket::SetMaxPacketSize(int32_t lMaxPacketSize) {
  mglobal::StoreMaxPacketSize(lMaxPacketSize);
}

std::string CClientSocket::GetTCPAddrByName(const std::string& szName) {
  const std::shared_ptr<CClientSocket> self = shared_from_this();
  return transport::LookUpHostAddress(szName);
}

std::string CClientSocket::GetINETTCPIPAddress(const std::string& szExternalURL) {
  const std::shared_ptr<CClientSocket> self = shared_from_this();
  return transport::LookUpLocalInterface(szExternalURL);
}

int32_t CClientSocket::GetMessageBufferSize() const {
  const std::size_t size = impl_->buffer_.Size();
  return static_cast<int32_t>(std::min<std::size_t>(size, std::numeric_limits<int32_t>::max()));
}

void CClientSocket::SetMaxBufferSize(int64_t bytes) {
  impl_->buffer_.SetLimit(bytes);
}

void CClientSocket::SetMaxQueueSize(int64_t bytes) {
  impl_->SetMaxQueueSize(bytes);
}

// ---- Connecting ----------------------------------------------------------------------------

std::unique_ptr<transport::SocketX> CClientSocket::Impl::NewConnectionInstance() {
  std::unique_ptr<transport::SocketX> instance = transport::NewSocket();
  // The endpoint owns the instance, so `impl` lives whenever an event comes; the handlers hold
  // the endpoint while they run (a handler may drop the host's last reference). A plain pointer
  // keeps the handlers small enough to be copied without an allocation on every event.
  instance->Connect = [impl = this](int16_t code) {
    if (const auto self = impl->owner_.weak_from_this().lock()) impl->OnConnect(code);
  };
  instance->Close = [impl = this](int16_t code) {
    if (const auto self = impl->owner_.weak_from_this().lock()) impl->OnClose(code);
  };
  instance->Send = [impl = this](int16_t code) {
    if (const auto self = impl->owner_.weak_from_this().lock()) impl->OnSend(code);
  };
  instance->Receive = [impl = this](int16_t code) {
    if (const auto self = impl->owner_.weak_from_this().lock()) impl->OnReceive(code);
  };
  return instance;
}

void CClientSocket::Impl::Connect(const std::string& szServerAddress, int32_t lServerPort) {
  Traced("CClientSocket.Connect", [&] {
    // A handler run by the look-up may change the argument.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    const std::string address = szServerAddress;
    DropReceived();
    buffer_.Clear();
    serverID_.clear();
    clientID_.clear();

    // The previous instance goes without Disconnect; its events are no longer handled.
    socket_ = NewConnectionInstance();
    transport::ApplyEndpointSettings(*socket_, transport::SettingsFor::kOwnSocket, maxQueueSize_);

    std::string remote = address;
    if (!ReadsAsNumber(WithoutDots(address))) {
      remote = transport::LookUpHostAddress(address);
      if (remote.empty()) {
        if (detail::TrimSpaces(address).empty()) {
          socket_.reset();  // nothing to connect to: idle
          return;
        }
        throw Error(errc::kInvalidCall, kAddressErrorSource, kAddressErrorText);
      }
    }
    // Handlers that ran during the look-up may have closed or replaced the instance.
    if (!socket_) throw Error::Standard(errc::kObjectNotSet);
    socket_->RemoteAddress(remote);

    socket_->RemotePort(detail::ChoosePort(lServerPort));

    socket_->Create();
    socket_->Bind();
    socket_->ConnectTo();
  });
}

void CClientSocket::Impl::OnConnect(int16_t code) {
  Traced("CClientSocket.objClientSocket_Connect", [&] {
    serverID_ = detail::EndpointID(socket_->RemoteAddress(), socket_->RemotePort());
    clientID_ = detail::EndpointID(socket_->ActualLocalAddress(), socket_->ActualLocalPort());
    const std::string errorText = socket_->LastErrorText();
    RaiseEvent(owner_.SocketConnect, code, errorText);
  });
}

void CClientSocket::Impl::OnClose(int16_t code) {
  Traced("CClientSocket.objClientSocket_Close", [&] {
    const std::string errorText = socket_->LastErrorText();
    RaiseEvent(owner_.SocketClose, code, errorText);
  });
}

void CClientSocket::Impl::OnSend(int16_t code) {
  Traced("CClientSocket.objClientSocket_Send", [&] {
    const std::string errorText = socket_->LastErrorText();
    RaiseEvent(owner_.SocketSend, code, errorText);
  });
}

// ---- Closing and sending -------------------------------------------------------------------

void CClientSocket::Impl::CloseSocket() {
  Traced("CClientSocket.CloseSocket", [&] {
    transport::DisconnectAndRelease(socket_);  // events it raised are no longer handled
    serverID_.clear();
    clientID_.clear();
    buffer_.Clear();
  });
}

void CClientSocket::Impl::SendMessage(int32_t lMessageID, const std::string& szMessageText,
                                      bool bBroadcast) {
  Traced("CClientSocket.SendMessage", [&] {
    if (!socket_ || socket_->State() != transport::state::kConnected) return;
    CMessage message;  // refuses a reserved ID as the record does; the text is not copied
    message.Broadcast(bBroadcast);
    message.MessageID(lMessageID);
    detail::CheckMessageText(szMessageText);
    const detail::FrameText frame = Traced("CMessage.CreateStream", [&] {
      return detail::FrameText(lMessageID, bBroadcast, szMessageText);
    });
    // Unmarked pieces of the maximum packet size; the receiver joins them again.
    frame.ForEachSlice(
        static_cast<std::size_t>(mglobal::GetMaxPacketSize()),
        [&](const detail::FrameSlice& slice) { socket_->WriteParts(slice.parts, slice.count); });
  });
}

void CClientSocket::Impl::SendMessageObject(int32_t lMessageID,
                                            const std::shared_ptr<CDataSet>& oDataSet,
                                            bool bBroadcast) {
  Traced("CClientSocket.SendMessageObject", [&] {
    const std::string text = oDataSet ? oDataSet->CreateDataSetStream() : std::string();
    SendMessage(lMessageID, text, bBroadcast);
  });
}

void CClientSocket::Impl::SetMaxQueueSize(int64_t bytes) {
  maxQueueSize_ = bytes > 0 ? bytes : 0;  // 0: the component's default
  if (socket_) socket_->MaxQueueSize(maxQueueSize_);
}

}  // namespace tolvern
