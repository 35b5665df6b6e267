// CClientSocket: construction, connecting, the connection's events, closing and sending.
#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>

#include "client/client_impl.h"
#include "common/endpoint.h"
#include "common/numeric_text.h"
#include "common/text.h"
#include "memory/large_text.h"
#include "messages/frame_text.h"
#include "messages/packet_size.h"
#include "tolvern/event_loop.h"
#include "transport/host_lookup.h"
#include "transport/wsa_errors.h"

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
  ReplaceSocket(nullptr);
}

void CClientSocket::Impl::ReplaceSocket(std::unique_ptr<transport::SocketX> instance) noexcept {
  if (socket_) totals_.bytesOut += socket_->Traffic().sent;
  transport::ReleaseQuietly(socket_);
  socket_ = std::move(instance);
  ++generation_;
  paused_ = false;
  closedAtBound_ = 0;
  atStart_ = totals_;
  atStart_.framesDropped = static_cast<int64_t>(buffer_.DroppedCandidates());
  atStart_.framesOversized = static_cast<int64_t>(buffer_.DroppedOversized());
}

// ---- Public operations ---------------------------------------------------------------------

void CClientSocket::Connect(const std::string& szServerAddress, int32_t lServerPort) {
  const std::shared_ptr<CClientSocket> self = shared_from_this();  // the look-up runs the loop
  impl_->HostConnect(szServerAddress, lServerPort);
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

void CClientSocket::SendMessage(int32_t lMessageID, std::string&& szMessageText, bool bBroadcast) {
  impl_->SendMessage(lMessageID, szMessageText, bBroadcast, &szMessageText);
}

std::string CClientSocket::GetServerID() const {
  return detail::TextOf(impl_->serverID_);
}

std::string CClientSocket::GetClientID() const {
  return impl_->clientID_;
}

PeerIdentity CClientSocket::GetServerIdentity() const {
  return impl_->serverIdentity_;
}

void CClientSocket::SetTls(const TlsSettings& settings) {
  Traced("CClientSocket.SetTls", [&] {
    impl_->tls_ = transport::MakeTlsContext(settings, transport::TlsRole::kClient);
    impl_->tlsServerName_ = settings.serverName;
  });
}

void CClientSocket::SetHandshakeTimeout(std::chrono::milliseconds timeout) {
  impl_->handshakeTimeout_ = timeout.count() > 0 ? timeout : transport::kDefaultHandshakeTimeout;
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

void CClientSocket::SetConnectTimeout(std::chrono::milliseconds timeout) {
  impl_->SetConnectTimeout(timeout);
}

void CClientSocket::SetRPCPollTime(std::chrono::microseconds time) {
  Traced("CClientSocket.SetRPCPollTime", [&] { impl_->SetRPCPollTime(time); });
}

void CClientSocket::SetMaxPendingSize(int64_t bytes) {
  impl_->SetMaxPendingSize(bytes);
}

void CClientSocket::SetLingerTime(std::chrono::milliseconds time) {
  impl_->SetLingerTime(time);
}

void CClientSocket::SetKeepAlive(std::chrono::seconds idle) {
  Traced("CClientSocket.SetKeepAlive", [&] { impl_->SetKeepAlive(idle); });
}

Statistics CClientSocket::GetStatistics() const {
  return impl_->GetStatistics();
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
  instance->LingerTime(lingerTime_);
  return instance;
}

void CClientSocket::Impl::Connect(const std::string& szServerAddress, int32_t lServerPort) {
  Traced("CClientSocket.Connect", [&] {
    // A handler run by the look-up may change the argument.
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    const std::string address = szServerAddress;
    DropReceived();
    buffer_.Clear();
    serverID_.reset();
    clientID_.clear();
    serverIdentity_ = PeerIdentity();
    connectTimer_.Stop();

    // The previous instance goes without Disconnect; its events are no longer handled.
    ReplaceSocket(NewConnectionInstance());
    transport::ApplyEndpointSettings(*socket_, transport::SettingsFor::kOwnSocket, maxQueueSize_,
                                     keepAlive_);
    if (tls_) {
      socket_->Tls(
          tls_, tlsServerName_.empty() ? std::string(detail::TrimSpaces(address)) : tlsServerName_);
      socket_->HandshakeTimeout(handshakeTimeout_);
    }
    PaceReads();

    std::string remote = address;
    if (!ReadsAsNumber(WithoutDots(address))) {
      remote = transport::LookUpHostAddress(address);
      if (remote.empty()) {
        if (detail::TrimSpaces(address).empty()) {
          ReplaceSocket(nullptr);  // nothing to connect to: idle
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
    StartConnectTimer();
  });
}

void CClientSocket::Impl::StartConnectTimer() {
  if (socket_->State() != transport::state::kConnecting) return;
  // A one-shot timer on the thread's loop; the endpoint owns it, so it never outlives `this`.
  connectTimer_ =
      EventLoop::Current().Every(connectTimeout_, [impl = this, generation = generation_] {
        impl->connectTimer_.Stop();
        if (const auto self = impl->owner_.weak_from_this().lock())
          impl->OnConnectTimeout(generation);
      });
}

void CClientSocket::Impl::NoteTlsFailure(const std::string& reason) {
  ++totals_.tlsFailures;
  totals_.lastTlsFailure = reason;
}

void CClientSocket::Impl::OnConnectTimeout(uint64_t generation) {
  if (generation != generation_ || !socket_ || socket_->State() != transport::state::kConnecting)
    return;
  try {
    Traced("CClientSocket.objClientSocket_Connect", [&] {
      // Abandons the attempt: no Connect event comes for it after this.
      socket_->Disconnect();
      serverID_ =
          detail::ShareText(detail::EndpointID(socket_->RemoteAddress(), socket_->RemotePort()));
      clientID_ = detail::EndpointID(socket_->ActualLocalAddress(), socket_->ActualLocalPort());
      NoteAttemptEnded(false);
      RaiseEvent(owner_.SocketConnect, static_cast<int16_t>(transport::wsa::kTimedOut),
                 transport::WsaDescription(transport::wsa::kTimedOut));
    });
  } catch (const Error&) {
    // As for the component's own Connect event: a library error there is not the host's to see.
  }
}

void CClientSocket::Impl::SetConnectTimeout(std::chrono::milliseconds timeout) noexcept {
  connectTimeout_ = timeout.count() > 0 ? timeout : kDefaultConnectTimeout;
}

void CClientSocket::Impl::SetRPCPollTime(std::chrono::microseconds time) {
  if (time > kMaxRPCPollTime) throw Error::Standard(errc::kInvalidCall);
  rpcPollTime_ = time.count() < 0 ? kDefaultRPCPollTime : time;
}

void CClientSocket::Impl::OnConnect(int16_t code) {
  Traced("CClientSocket.objClientSocket_Connect", [&] {
    connectTimer_.Stop();
    serverID_ =
        detail::ShareText(detail::EndpointID(socket_->RemoteAddress(), socket_->RemotePort()));
    clientID_ = detail::EndpointID(socket_->ActualLocalAddress(), socket_->ActualLocalPort());
    const std::string errorText = socket_->LastErrorText();
    if (code == 0) serverIdentity_ = socket_->Identity();
    if (code == errc::kTlsFailed) NoteTlsFailure(errorText);
    NoteAttemptEnded(code == 0);
    RaiseEvent(owner_.SocketConnect, code, errorText);
  });
}

void CClientSocket::Impl::OnClose(int16_t code) {
  // Keep-alive or the time-out for unacknowledged bytes found the server gone.
  if (code == transport::wsa::kTimedOut) ++totals_.foundDead;
  Traced("CClientSocket.objClientSocket_Close", [&] {
    const std::string errorText = socket_->LastErrorText();
    if (code == errc::kTlsFailed) NoteTlsFailure(errorText);
    NoteLost();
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
    StopReconnecting();
    reconnectTarget_ = false;
    if (socket_ && socket_->State() != transport::state::kClosed) socket_->Disconnect();
    ReplaceSocket(nullptr);  // events it raised are no longer handled
    connectTimer_.Stop();
    serverID_.reset();
    clientID_.clear();
    serverIdentity_ = PeerIdentity();
    buffer_.Clear();
  });
}

void CClientSocket::Impl::SendMessage(int32_t lMessageID, const std::string& szMessageText,
                                      bool bBroadcast, std::string* owned) {
  Traced("CClientSocket.SendMessage", [&] {
    if (!socket_ || socket_->State() != transport::state::kConnected) return;
    detail::CheckMessageID(lMessageID);  // refuses a reserved ID as the record does
    detail::CheckMessageText(szMessageText);
    const detail::FrameText frame = Traced("CMessage.CreateStream", [&] {
      return detail::FrameText(lMessageID, bBroadcast, szMessageText);
    });
    // Unmarked pieces of the maximum packet size; the receiver joins them again.
    const std::size_t packet = static_cast<std::size_t>(mglobal::GetMaxPacketSize());
    try {
      if (frame.Size() <= packet) {
        const detail::FrameSlice whole = frame.Slice(0, packet);
        socket_->WriteParts(whole.parts, whole.count);
      } else {
        // One message in pieces: the outgoing bound looks only at what was queued before it.
        // A text the host gave up goes out as slices of itself, taken over, not of a copy.
        detail::ForEachLongFramePiece(frame, owned, packet, &memory::ReserveLargeText,
                                      [&](const std::shared_ptr<const std::string>& piece,
                                          std::size_t at, std::size_t length, bool first) {
                                        if (first) {
                                          socket_->WriteShared(piece, at, length);
                                        } else {
                                          socket_->WriteSharedContinued(piece, at, length);
                                        }
                                      });
      }
    } catch (const Error& e) {
      // The component aborts a connection whose backlog a write finds past the bound.
      if (e.Number() == transport::wsa::kConnectionAborted && closedAtBound_ == 0 &&
          socket_->State() != transport::state::kConnected) {
        closedAtBound_ = static_cast<int16_t>(e.Number());
        ++totals_.closedAtQueueBound;
      }
      throw;
    }
    ++totals_.messagesOut;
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
  if (!socket_) return;
  socket_->MaxQueueSize(maxQueueSize_);
  if (socket_->State() == transport::state::kConnected &&
      socket_->Traffic().queued > socket_->MaxQueueSize()) {
    ++totals_.closedAtQueueBound;
    CloseAtBound(static_cast<int16_t>(transport::wsa::kConnectionAborted));
  }
}

void CClientSocket::Impl::CloseAtBound(int16_t code) {
  closedAtBound_ = code;
  socket_->CloseAtBound();
  // As the component reports a bound it finds in a write: from the loop, if this instance is
  // still the endpoint's then.
  EventLoop::Current().Post([weak = owner_.weak_from_this(), generation = generation_, code] {
    const auto self = weak.lock();
    if (!self || self->impl_->generation_ != generation) return;
    try {
      self->impl_->NoteLost();
      RaiseEvent(self->SocketClose, code, transport::WsaDescription(code));
    } catch (const Error&) {
      // As for the component's own Close event: a library error there is not the host's.
    }
  });
}

void CClientSocket::Impl::SetMaxPendingSize(int64_t bytes) {
  maxPendingSize_ = bytes;
  PaceReads();
  NoteRaised(0);  // a paused connection may have room now
}

void CClientSocket::Impl::SetKeepAlive(std::chrono::seconds idle) {
  keepAlive_.idle = detail::KeepAliveIdle(idle);
  if (!socket_) return;
  socket_->KeepAliveTimes(keepAlive_);
  socket_->KeepAlive(keepAlive_.idle.count() > 0);
}

void CClientSocket::Impl::SetLingerTime(std::chrono::milliseconds time) {
  lingerTime_ = time.count() < 0 ? transport::kDefaultLingerTime : time;
  if (socket_) socket_->LingerTime(lingerTime_);
}

Statistics CClientSocket::Impl::GetStatistics() const {
  Statistics totals = totals_;
  totals.framesDropped = static_cast<int64_t>(buffer_.DroppedCandidates());
  totals.framesOversized = static_cast<int64_t>(buffer_.DroppedOversized());
  totals.pendingBytes = pending_;
  totals.maxTotalPendingSize = MaxPendingSize();
  totals.heldBytes = static_cast<int64_t>(buffer_.Memory());
  totals.lateReplies = static_cast<int64_t>(results_.Count());
  totals.lateReplyBytes = results_.Bytes();
  totals.lateRepliesDropped = results_.Dropped();
  totals.pausedConnections = paused_ ? 1 : 0;
  if (!socket_) return totals;
  const transport::TrafficCounts traffic = socket_->Traffic();
  totals.bytesOut += traffic.sent;
  totals.queuedBytes = traffic.queued;
  ConnectionStatistics now;
  now.id = detail::TextOf(serverID_);
  now.connected = socket_->State() == transport::state::kConnected;
  // The connection's counters are what the endpoint's have grown by since it began (atStart_
  // holds nothing of what is held now, so those figures are taken as they are).
  for (const StatisticsCounter& counter : kStatisticsCounters)
    if (counter.connection)
      now.*counter.connection = totals.*counter.endpoint - atStart_.*counter.endpoint;
  now.closedAtBound = closedAtBound_;
  now.readingPaused = paused_;
  totals.connections.push_back(std::move(now));
  return totals;
}

}  // namespace tolvern
