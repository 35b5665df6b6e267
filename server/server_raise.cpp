// CServerSocket: raising the thread's inbound queue to the hosts of the endpoints the messages
// arrived on, in turn across connections and within a time budget, the nesting bound, and the
// relay of a peer's broadcast.
#include <chrono>
#include <cstdint>
#include <memory>

#include "common/raise_event.h"
#include "common/raise_nesting.h"
#include "memory/memory_trim.h"
#include "server/clients.h"
#include "server/inbound_queue.h"
#include "server/server_impl.h"
#include "tolvern/event_loop.h"
#include "tolvern/server_socket.h"
#include "transport/loop_calls.h"

namespace tolvern {

namespace {

using detail::kFirstHostMessageID;
using detail::kRPCMessageID;
using detail::RaiseEvent;

// RaiseMessages raises for about this long at most, so that a huge batch does not hold the loop:
// what is left waits, first in the queue, for the next call.
constexpr std::chrono::milliseconds kRaiseBudget{50};
constexpr std::size_t kRaisesPerClockCheck = 64;
// Once the thread's queue is empty after a backlog of messages of at least this cost was raised
// (the calls since the queue was last found empty), the memory they held is returned to the
// system. Messages raised as they come, a turn's arrivals at a time, are no backlog: trimming
// after every few thousand of them would hand the allocator's memory back only to fault it in
// again.
constexpr int64_t kTrimFrom = int64_t{8} << 20;
thread_local int64_t raisedSinceTrim = 0;  // since the queue was last found empty

// A peer's broadcast is relayed only under a host's message ID: the library's own IDs (1, the
// call request and reply, and 2 to 1000) and IDs of 0 or less are passed to nobody, so no client
// can hand another a call reply (or fill its store of replies).
bool IsRelayed(const CMessage& message) {
  return message.Broadcast() && message.MessageID() >= kFirstHostMessageID;
}

}  // namespace

void CServerSocket::RaiseMessages() {
  // Hosts call this after every turn of their loop; with nothing queued there is nothing to do.
  if (mglobal::QueuedMessageCount() == 0) return;
  if (detail::RaisesAtBound()) {
    // Raises nest as deep as they may on this thread: what waits is raised once they unwind.
    impl_->RaiseWhenUnwound();
    return;
  }
  const auto self = shared_from_this();  // a handler may drop the host's last reference
  const detail::NestedRaise nested;
  // What a handler's exception or the time budget leaves of the batch waits first for the next
  // call.
  mglobal::RaiseBatch batch;
  const auto start = std::chrono::steady_clock::now();
  int64_t drained = 0;  // the cost of the messages taken out
  Traced("CServerSocket.RaiseMessages", [&] {
    mglobal::TakenMessage taken;
    for (std::size_t raised = 1; batch.Next(taken); ++raised) {
      drained += taken.cost;
      impl_->RaiseTaken(taken);
      if (raised % kRaisesPerClockCheck == 0 &&
          std::chrono::steady_clock::now() - start > kRaiseBudget) {
        impl_->MessagesQueued();
        break;
      }
    }
  });
  raisedSinceTrim += drained;
  if (mglobal::QueuedMessageCount() != 0) return;
  if (raisedSinceTrim >= kTrimFrom) memory::ReturnFreedMemorySoon();
  raisedSinceTrim = 0;
}

void CServerSocket::Impl::RaiseTaken(mglobal::TakenMessage& taken) {
  // Used where they are (the next take releases them): copied out, each would be read back as a
  // whole just after its parts were written.
  const std::shared_ptr<CMessage>& message = taken.message;
  const std::shared_ptr<mglobal::InboundSource>& drained = taken.drained;
  // Raised on the endpoint whose connection received it, while it lives: mostly this one, which
  // its RaiseMessages holds.
  std::shared_ptr<CServerSocket> other;
  Impl* endpoint = this;
  const std::weak_ptr<CServerSocket>& owner = taken.source->endpoint;
  if (owner.owner_before(selfWeak) || selfWeak.owner_before(owner)) {
    other = owner.lock();
    if (!other) {
      ++shared->messagesOrphaned;
      return;
    }
    endpoint = other->impl_.get();
  }
  try {
    endpoint->Dispatch(message);
  } catch (...) {
    if (drained && drained->Waiting() == 0) {
      // What the host must hear after the connection's last message comes from the loop.
      try {
        transport::CallAsNextEvent(
            [drained, weak = std::weak_ptr<CServerSocket>(endpoint->self.weak_from_this())] {
              const std::shared_ptr<CServerSocket> owner = weak.lock();
              if (owner && drained->Waiting() == 0) owner->impl_->SourceDrained(*drained);
            });
      } catch (...) {  // no memory to post: the host is not told
      }
    }
    throw;
  }
  if (drained && drained->Waiting() == 0) endpoint->SourceDrained(*drained);
}

void CServerSocket::Impl::SourceDrained(mglobal::InboundSource& source) {
  if (source.closeToTell) {
    source.closeToTell = false;
    const std::string text = std::move(source.closeText);
    const detail::SharedText id = source.clientId;
    RaiseEvent(self.SocketClientClose, detail::TextOf(id), source.closeCode, text);
    return;
  }
  if (const std::shared_ptr<CClient> connection = source.connection.lock())
    detail::ServerAccess::Of(*connection).MessagesRaised();
}

void CServerSocket::Impl::RaiseWhenUnwound() {
  if (unwindAwaited) return;
  detail::WhenRaisesUnwind([weak = self.weak_from_this()]() noexcept {
    const std::shared_ptr<CServerSocket> endpoint = weak.lock();
    if (!endpoint) return;
    endpoint->impl_->unwindAwaited = false;
    try {
      endpoint->impl_->MessagesQueued();
    } catch (...) {  // no memory to post: the host's next RaiseMessages raises them
    }
  });
  unwindAwaited = true;
}

void CServerSocket::Impl::MessagesQueued() {
  if (!self.SocketMSGQueued || queuedRaisePosted) return;
  queuedRaisePosted = true;
  transport::CallAsNextEvent([weak = self.weak_from_this()] {
    const std::shared_ptr<CServerSocket> endpoint = weak.lock();  // the handler may drop the
    if (!endpoint) return;                                        // host's last reference
    endpoint->impl_->queuedRaisePosted = false;
    RaiseEvent(endpoint->SocketMSGQueued);
  });
}

void CServerSocket::Impl::Dispatch(const std::shared_ptr<CMessage>& message) {
  if (IsRelayed(*message)) {
    if (!objClients) throw Error::Standard(errc::kObjectNotSet);
    const std::shared_ptr<CClients> clients = objClients;
    clients->SendMessage(*message);
    RelayAcross(*message);
  }
  const std::shared_ptr<CRPC> rpc =
      message->MessageID() == kRPCMessageID ? message->RPC() : nullptr;
  if (rpc) {
    rpc->RPCSender(message->FromClient());
    RaiseEvent(self.SocketRPCReceive, rpc);
  } else {
    RaiseEvent(self.SocketMSGReceive, message);
  }
}

void CServerSocket::Impl::RelayAcross(const CMessage& message) {
  const std::shared_ptr<ServerRelay> relay = shared->relay.lock();
  if (!relay) return;
  // One whose ID field cannot be written again went on to this hub's clients as it came; the
  // other hubs take an ID as a number, so it stays here.
  if (!detail::MessageWire::ArrivedIdField(message).empty() ||
      message.MessageID() > detail::kMaxFrameID)
    return;
  relay->RelayBroadcast(message.MessageID(), message.Message(), message.FromClient());
}

}  // namespace tolvern
