// CClient: one accepted connection. It owns the connection's socket and its partial-frame
// buffer, queues every message that arrives on it, and sends frame text on it.
#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "common/counters.h"
#include "common/endpoint.h"
#include "common/raise_event.h"
#include "memory/large_text.h"
#include "memory/memory_trim.h"
#include "messages/record_cost.h"
#include "server/inbound_queue.h"
#include "server/server_impl.h"
#include "tolvern/event_loop.h"
#include "transport/wsa_errors.h"

namespace tolvern {

namespace {

using Messages = std::vector<std::shared_ptr<CMessage>>;

// The least a read takes while the endpoint's total pending bound is near: a connection passes
// its part of the bound by one such read at most.
constexpr int64_t kFewestShareBytes = 1 << 10;

// A partial frame or a drain at least this large given back is worth returning to the system.
constexpr std::size_t kTrimFrom = std::size_t{16} << 20;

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
                    int64_t maxQueueSize, std::shared_ptr<detail::ServerShared> endpointShared)
    : server(endpoint),
      shared(std::move(endpointShared)),
      pending(std::make_shared<mglobal::PendingCount>(shared->pending)),
      source(std::make_shared<mglobal::InboundSource>(endpoint.get(), pending)) {
  source->endpoint = endpoint;
  buffer.SetLimit(maxBufferSize);
  buffer.SetReserveText(&memory::ReserveLargeText);
  buffer.SetReserveGrowingText(&memory::ReserveGrowingText);
  objClientSocket = transport::NewSocket();
  objClientSocket->Receive = [this](int16_t code) { objClientSocket_Receive(code); };
  objClientSocket->Close = [this](int16_t code) { objClientSocket_Close(code); };
  objClientSocket->EndOfStream = [this] { objClientSocket_EndOfStream(); };
  transport::ApplyEndpointSettings(*objClientSocket, transport::SettingsFor::kAccepted,
                                   maxQueueSize, shared->keepAlive);
  objClientSocket->LingerTime(shared->lingerTime);
  objClientSocket->CountQueuedMemory(shared->queued);
  objClientSocket->SendCoalescing(shared->sendCoalescing);
  if (shared->tls) {
    objClientSocket->Tls(shared->tls, std::string());
    objClientSocket->HandshakeTimeout(shared->handshakeTimeout);
    objClientSocket->Connect = [this](int16_t code) { objClientSocket_Connect(code); };
  }
  older = shared->live;
  if (older) older->newer = this;
  shared->live = this;
  ++shared->liveConnections;
  if (shared->liveConnections > shared->pacedFor + shared->pacedFor / 8) {
    // Each connection's reads take its part of the room under the total pending bound: once
    // there are an eighth more connections than when they were last sized, all are sized again
    // (a constant cost per connection over its life), so that reads sized for fewer cannot,
    // all at once, take several times the room.
    shared->pacedFor = shared->liveConnections;
    for (CClient::Impl* c = older; c; c = c->older) c->PaceReads();
  }
  PaceReads();
}

CClient::Impl::~Impl() {
  LeaveRelay();
  ReleaseSocket();
  buffer.Clear();
  NoteHeld();
  counts.framesDropped = static_cast<int64_t>(buffer.DroppedCandidates());
  counts.framesOversized = static_cast<int64_t>(buffer.DroppedOversized());
  detail::AddCounters(shared->gone, counts);
  Unlink();
}

void CClient::Impl::Unlink() noexcept {
  --shared->liveConnections;
  if (newer) {
    newer->older = older;
  } else {
    shared->live = older;
  }
  if (older) older->newer = newer;
  newer = older = nullptr;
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
    impl_->clientId =
        detail::ShareText(detail::EndpointID(socket->RemoteAddress(), socket->RemotePort()));
    impl_->source->clientId = impl_->clientId;
  });
}

void CClient::CloseSocket() {
  Traced("CClient.CloseSocket", [&] {
    impl_->CloseSocket();
    impl_->NoteClosed();
  });
}

void CClient::Impl::CloseSocket() {
  if (objClientSocket) counts.bytesOut += objClientSocket->Traffic().sent;
  try {
    transport::DisconnectAndRelease(objClientSocket);
  } catch (...) {
    if (objClientSocket) counts.bytesOut -= objClientSocket->Traffic().sent;
    throw;
  }
  NoteLeft();
}

void CClient::Impl::ReleaseSocket() noexcept {
  if (objClientSocket) counts.bytesOut += objClientSocket->Traffic().sent;
  transport::ReleaseQuietly(objClientSocket);
  NoteLeft();
}

void CClient::Impl::Admit() {
  address = objClientSocket ? objClientSocket->RemoteAddress() : std::string();
  shared->Admitted(address);
  admitted = true;
}

void CClient::Impl::NoteLeft() noexcept {
  if (!admitted) return;
  admitted = false;
  shared->Left(address);
}

void CClient::Impl::Refuse() noexcept {
  if (objClientSocket) objClientSocket->LingerTime(std::chrono::milliseconds(0));
  transport::ReleaseQuietly(objClientSocket);
}

void CClient::Impl::ApplyKeepAlive() {
  if (!objClientSocket) return;
  objClientSocket->KeepAliveTimes(shared->keepAlive);
  objClientSocket->KeepAlive(shared->keepAlive.idle.count() > 0);
}

const std::string& CClient::GetClientID() const noexcept {
  return detail::TextOf(impl_->clientId);
}

const PeerIdentity& CClient::GetPeerIdentity() const noexcept {
  return impl_->peerIdentity;
}

void CClient::SendMessage(std::string_view szMessage) {
  detail::FrameSlice whole;
  whole.parts[0] = szMessage;
  whole.count = 1;
  if (impl_->SendFramePiece(whole)) ++impl_->counts.messagesOut;
}

bool CClient::Impl::SendFramePiece(const detail::FrameSlice& piece) {
  return Traced("CClient.SendMessage", [&] {
    if (!objClientSocket || objClientSocket->State() != transport::state::kConnected) return false;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < piece.count; ++i) bytes += piece.parts[i].size();
    if (bytes == 0) return false;
    CheckTotalQueued();
    if (!objClientSocket || objClientSocket->State() != transport::state::kConnected) return false;
    try {
      objClientSocket->WriteParts(piece.parts, piece.count);
    } catch (const Error& e) {
      NoteWriteFailure(e);
      throw;
    }
    return true;
  });
}

bool CClient::Impl::SendShared(const std::shared_ptr<const std::string>& frame, std::size_t offset,
                               std::size_t length, bool run, bool first) {
  return Traced("CClient.SendMessage", [&] {
    if (!objClientSocket || objClientSocket->State() != transport::state::kConnected) return false;
    if (first) {
      CheckTotalQueued();
      if (!objClientSocket || objClientSocket->State() != transport::state::kConnected)
        return false;
    }
    try {
      if (run) {
        objClientSocket->WriteSharedRun(frame, offset, length);
      } else if (first) {
        objClientSocket->WriteShared(frame, offset, length);
      } else {
        objClientSocket->WriteSharedContinued(frame, offset, length);
      }
    } catch (const Error& e) {
      NoteWriteFailure(e);
      throw;
    }
    return true;
  });
}

void CClient::Impl::CheckTotalQueued() noexcept {
  // As the connection's own bound: a message is taken while the backlog before it is within the
  // total, so a message larger than the total still leaves; the next send past it closes the
  // largest backlog (this connection's, or another's).
  if (shared->queued->Bytes() > shared->MaxTotalQueueSize()) shared->EnforceTotalQueueSize();
}

void CClient::Impl::NoteWriteFailure(const Error& e) noexcept {
  // The component aborts a connection whose backlog a write finds past the bound with 10053.
  if (e.Number() != transport::wsa::kConnectionAborted || closedAtBound != 0) return;
  if (objClientSocket && objClientSocket->State() == transport::state::kConnected) return;
  closedAtBound = static_cast<int16_t>(transport::wsa::kConnectionAborted);
  ++shared->closedAtQueueBound;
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
  NoteHeld();
}

void CClient::Impl::SetMaxQueueSize(int64_t bytes) {
  if (!objClientSocket) return;
  objClientSocket->MaxQueueSize(bytes);
  if (objClientSocket->State() == transport::state::kConnected &&
      objClientSocket->Traffic().queued > objClientSocket->MaxQueueSize()) {
    CloseAtBound(static_cast<int16_t>(transport::wsa::kConnectionAborted));
    ++shared->closedAtQueueBound;
  }
}

void CClient::Impl::SetLingerTime(std::chrono::milliseconds time) noexcept {
  if (objClientSocket) objClientSocket->LingerTime(time);
}

void CClient::Impl::CloseAtBound(int16_t code) noexcept {
  closedAtBound = code;
  const bool wasOpen = objClientSocket && objClientSocket->State() != transport::state::kClosed;
  if (objClientSocket) {
    try {
      objClientSocket->CloseAtBound();
    } catch (const Error&) {  // closing regardless
      ReleaseSocket();
    }
  }
  NoteLeft();
  const bool large = buffer.Memory() >= kTrimFrom;
  buffer.Clear();
  NoteHeld();
  if (large) memory::ReturnFreedMemorySoon();
  if (wasOpen) TellClosedFromLoop(code);
}

std::shared_ptr<CServerSocket> CClient::Impl::Endpoint() const {
  return server.lock();
}

void CClient::Impl::NoteClosed() {
  LeaveRelay();  // a closed connection leaves the other hubs' listing at once
  NoteClosedForSweep();
}

void CClient::Impl::NoteClosedForSweep() noexcept {
  if (notedClosed) return;
  const std::shared_ptr<CServerSocket> endpoint = Endpoint();
  if (!endpoint) return;
  try {
    detail::ServerAccess::Of(*endpoint).closedSinceSweep.push_back(clientId);
    notedClosed = true;
  } catch (...) {  // no memory to note it: the sweep after the next change finds it all the same
  }
}

void CClient::Impl::JoinRelay() {
  if (announced) return;
  const std::shared_ptr<ServerRelay> relay = shared->relay.lock();
  if (!relay) return;
  announced = true;
  announcedTo = relay;
  relay->ClientJoined(detail::TextOf(clientId));
}

void CClient::Impl::LeaveRelay() noexcept {
  TakeRelayLeave().Tell();
}

detail::RelayLeave CClient::Impl::TakeRelayLeave() noexcept {
  if (!announced) return {};
  announced = false;
  detail::RelayLeave leave{announcedTo.lock(), clientId};
  announcedTo.reset();
  return leave;
}

void CClient::Impl::Detach() noexcept {
  finishing.Stop();
  LeaveRelay();
  ReleaseSocket();
  server.reset();
}

void CClient::Impl::objClientSocket_Close(int16_t code) {
  NoteLeft();
  // Keep-alive or the time-out for unacknowledged bytes found the peer gone.
  if (code == transport::wsa::kTimedOut) ++shared->foundDead;
  Traced("CClient.objClientSocket_Close", [&] {
    // A copy: the handler may release this connection and its socket with it.
    const std::string errorText = objClientSocket->LastErrorText();
    if (code == errc::kTlsFailed) shared->NoteTlsFailure(errorText);
    TellClosed(code, errorText);
  });
}

void CClient::Impl::objClientSocket_Connect(int16_t code) {
  Traced("CClient.objClientSocket_Connect", [&] {
    const std::string errorText = objClientSocket->LastErrorText();
    if (code == 0) peerIdentity = objClientSocket->Identity();
    const std::shared_ptr<CServerSocket> endpoint = Endpoint();
    // Last: the endpoint may let this connection go.
    if (endpoint)
      detail::ServerAccess::Of(*endpoint).HandshakeEnded(self.lock().get(), code, errorText);
  });
}

void CClient::Impl::TellClosed(int16_t code, const std::string& errorText) {
  // The relay and the handler are host code, which may release this connection.
  const std::shared_ptr<CClient> keep = self.lock();
  NoteClosed();
  finishing.Stop();
  const std::shared_ptr<CServerSocket> endpoint = Endpoint();
  if (!endpoint) return;
  if (source->Waiting() > 0) {
    // The host hears of the close after the messages the connection sent before it: the
    // RaiseMessages that raises the last of them tells it.
    source->closeToTell = true;
    source->closeCode = code;
    source->closeText = errorText;
    return;
  }
  if (!endpoint->SocketClientClose) return;
  // The handler may release this connection: what it is given does not live in it.
  const detail::SharedText id = clientId;
  detail::RaiseEvent(endpoint->SocketClientClose, detail::TextOf(id), code, errorText);
}

void CClient::Impl::TellClosedFromLoop(int16_t code) noexcept {
  // A bound closes the socket without an event of the component; the host (and the relay)
  // hear of it from the loop, as of any other close: the bound may be applied in a walk over
  // the connections, in which no host code runs.
  NoteClosedForSweep();
  try {
    EventLoop::Current().Post([weak = self, code] {
      const std::shared_ptr<CClient> client = weak.lock();
      if (!client) return;
      try {
        detail::ServerAccess::Of(*client).TellClosed(code, transport::WsaDescription(code));
      } catch (const Error&) {
        // As for the component's own Close event: a library error there is not the host's.
      }
    });
  } catch (...) {  // no memory to post: the sweep still finds the connection
  }
}

void CClient::Impl::NoteHeld() noexcept {
  const std::size_t now = buffer.Memory();
  if (now == heldCounted) return;
  shared->held += static_cast<int64_t>(now) - static_cast<int64_t>(heldCounted);
  const bool released = heldCounted >= kTrimFrom && now == 0;
  heldCounted = now;
  if (released) memory::ReturnFreedMemorySoon();
  if (shared->held > shared->MaxTotalBufferSize()) shared->EnforceTotalBufferSize();
}

void CClient::Impl::objClientSocket_Receive(int16_t code) {
  Traced("CClient.objClientSocket_Receive", [&] {
    if (code != 0) return;
    if (MustWait()) {
      // What arrived stays with the socket, which reads nothing more: TCP holds the peer back.
      Pause();
      return;
    }
    ReadArrival();
  });
}

bool CClient::Impl::MustWait() const noexcept {
  const int64_t own = pending->Bytes();
  if (own >= shared->MaxPendingSize()) return true;
  // Past the endpoint's total every connection with messages still waiting waits too; one
  // whose messages have all been raised reads (so a bystander is never held up for long: the
  // connections are raised in turn), and a waiting one reads again once its own are raised.
  return own > 0 && shared->pending->Bytes() >= shared->MaxTotalPendingSize();
}

void CClient::Impl::Pause() {
  if (paused) return;
  paused = true;
  ++counts.pauses;
  ArmResume();
}

void CClient::Impl::ArmResume() noexcept {
  auto resume = [weak = self]() noexcept {
    try {
      EventLoop::Current().Post([weak] {
        if (const std::shared_ptr<CClient> client = weak.lock())
          detail::ServerAccess::Of(*client).Resume();
      });
    } catch (...) {  // no memory to post: the next arrival's event finds the room instead
    }
  };
  if (pending->Bytes() < shared->MaxPendingSize() &&
      shared->pending->Bytes() >= shared->MaxTotalPendingSize()) {
    // Held by the endpoint's total: reading resumes once it is below half, or once all this
    // connection's own messages have been raised, whichever comes first.
    if (!pausedAtTotal) {
      pausedAtTotal = true;
      shared->PausedAtTotal(self);
    }
    pending->ResumeBelow(1, std::move(resume));
    return;
  }
  // Reading resumes once the host has raised half of what the bound allows.
  pending->ResumeBelow(shared->MaxPendingSize() / 2, std::move(resume));
}

void CClient::Impl::Resume() {
  if (!paused) return;
  paused = pausedAtTotal = false;
  if (!objClientSocket || objClientSocket->State() != transport::state::kConnected) return;
  if (MustWait()) {
    // Still held (the total filled up again first): waits again, not counted as a new pause.
    paused = true;
    ArmResume();
    return;
  }
  try {
    Traced("CClient.objClientSocket_Receive", [&] { ReadArrival(); });
  } catch (const Error& e) {
    // As for the Receive event: a failure here is not the host's to see.
    (void)e;
  }
}

void CClient::Impl::objClientSocket_EndOfStream() {
  Traced("CClient.objClientSocket_EndOfStream", [&] {
    if (peerFinished || !objClientSocket) return;
    peerFinished = true;
    const std::chrono::milliseconds linger = objClientSocket->LingerTime();
    if (linger.count() <= 0) {
      FinishAfterEnd(true);
      return;
    }
    finishing = EventLoop::Current().Every(linger, [weak = self] {
      if (const std::shared_ptr<CClient> client = weak.lock())
        detail::ServerAccess::Of(*client).FinishAfterEnd(true);
    });
    // What is queued for the peer is told to have left by the Send event.
    objClientSocket->Send = [this](int16_t code) {
      if (code == 0) FinishAfterEnd(false);
    };
    FinishAfterEnd(false);
  });
}

void CClient::Impl::MessagesRaised() {
  if (peerFinished) FinishAfterEnd(false);
}

void CClient::Impl::FinishAfterEnd(bool expired) {
  if (!peerFinished || !objClientSocket ||
      objClientSocket->State() != transport::state::kConnected) {
    finishing.Stop();
    return;
  }
  if (!expired && (source->Waiting() > 0 || objClientSocket->Traffic().queued > 0)) return;
  finishing.Stop();
  objClientSocket->Send = nullptr;
  try {
    // Past the linger time what has not left is dropped; otherwise nothing is left to send.
    if (expired) {
      objClientSocket->CloseAtBound();
    } else {
      objClientSocket->Disconnect();
    }
  } catch (const Error&) {  // closing regardless
    ReleaseSocket();
  }
  NoteLeft();  // its socket is closed: the connection leaves the admission count
  TellClosed(0, std::string());
}

void CClient::Impl::ReadArrival() {
  const std::shared_ptr<CServerSocket> endpoint = Endpoint();
  if (!endpoint) {
    // Its endpoint has gone while a host held this connection: it queues nothing more.
    Detach();
    return;
  }
  transport::SocketX& socket = *objClientSocket;
  PaceReads();  // by the room left now: the other connections may have read since
  socket.Read();
  std::string text = socket.TakeReceivedText();
  const std::size_t bytes = text.size();
  counts.bytesIn += static_cast<int64_t>(bytes);
  Messages& arrived = ArrivalScratch();
  arrived.clear();
  auto queueArrived = [&] {
    pacing.Note(bytes, arrived.size());
    if (arrived.empty()) return;
    counts.messagesIn += static_cast<int64_t>(arrived.size());
    for (std::shared_ptr<CMessage>& message : arrived) {
      const int64_t cost = MessageCost(*message);
      mglobal::QueueMessage(source, std::move(message), cost);
    }
    arrived.clear();
    detail::ServerAccess::Of(*endpoint).MessagesQueued();
  };
  // What was complete is queued even if the buffer fails part way (it resynchronises).
  try {
    buffer.FeedOwned(std::move(text), clientId, arrived);
  } catch (...) {
    queueArrived();
    NoteHeld();
    throw;
  }
  queueArrived();
  PaceReads();
  // Last: the total bound may close this very connection.
  NoteHeld();
}

void CClient::Impl::PaceReads() noexcept {
  if (!objClientSocket) return;
  int32_t size = pacing.Next(shared->MaxPendingSize() - pending->Bytes());
  // No more than the connection's equal part of the room left under the endpoint's total, if
  // all it brought were the smallest frames: every connection may read once before the total
  // is looked at again.
  const int64_t share = (shared->MaxTotalPendingSize() - shared->pending->Bytes()) /
                        std::max<int64_t>(shared->liveConnections, 1) / kWorstCostPerByte;
  if (share < size) size = static_cast<int32_t>(std::max<int64_t>(share, kFewestShareBytes));
  const int32_t now = objClientSocket->MaxReadSize();
  if ((now > 0 ? now : transport::kDefaultMaxReadSize) == size) return;
  try {
    objClientSocket->MaxReadSize(size);
  } catch (const Error&) {  // reads keep their size
  }
}

ConnectionStatistics CClient::Impl::Figures() const {
  ConnectionStatistics figures = counts;
  figures.id = detail::TextOf(clientId);
  figures.framesDropped = static_cast<int64_t>(buffer.DroppedCandidates());
  figures.framesOversized = static_cast<int64_t>(buffer.DroppedOversized());
  figures.closedAtBound = closedAtBound;
  figures.pendingBytes = pending->Bytes();
  figures.heldBytes = static_cast<int64_t>(buffer.Memory());
  figures.readingPaused = paused;
  if (objClientSocket) {
    const transport::TrafficCounts traffic = objClientSocket->Traffic();
    figures.bytesOut += traffic.sent;
    figures.queuedBytes = traffic.queued;
    figures.connected = objClientSocket->State() == transport::state::kConnected;
  }
  return figures;
}

}  // namespace tolvern
