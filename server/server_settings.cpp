// CServerSocket's settings, applied to every connection alive as they change, its relay, and
// the figures of its statistics.
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/counters.h"
#include "common/endpoint.h"
#include "messages/packet_size.h"
#include "server/clients.h"
#include "server/server_impl.h"
#include "tolvern/server_socket.h"
#include "transport/socketx.h"

namespace tolvern {

namespace {

using detail::IsConnected;

// The longest a connection's writes may wait for more (SetSendCoalescing).
constexpr std::chrono::microseconds kMostSendCoalescing{1000000};

}  // namespace

// The new context is built before it replaces the old one, so if building it throws, the previous
// setting stays. AcceptConnection reads it for each accepted peer; connections already open are
// not touched.
void CServerSocket::SetTls(const TlsSettings& settings) {
  Traced("CServerSocket.SetTls", [&] {
    impl_->shared->tls = transport::MakeTlsContext(settings, transport::TlsRole::kServer);
  });
}

void CServerSocket::SetHandshakeTimeout(std::chrono::milliseconds timeout) {
  // Zero and negative values both select the default, so the handshake limit can't be switched off
  // here.
  impl_->shared->handshakeTimeout =
      timeout.count() > 0 ? timeout : transport::kDefaultHandshakeTimeout;
}

void CServerSocket::SetMaxPacketSize(int32_t lMaxPacketSize) {
  // The value goes to mglobal rather than into this endpoint's state. SendMessage reads it back
  // from there when it decides whether to take over a text.
  mglobal::StoreMaxPacketSize(lMaxPacketSize);
}

// The settings apply to every connection of the endpoint, also one a host took out of the
// registry and still holds: the live list has them all.

void CServerSocket::SetMaxBufferSize(int64_t bytes) {
  impl_->maxBufferSize = bytes;
  impl_->shared->ForEachConnection([bytes](auto& c) { c.SetMaxBufferSize(bytes); });
}

void CServerSocket::SetMaxQueueSize(int64_t bytes) {
  Traced("CServerSocket.SetMaxQueueSize", [&] {
    impl_->maxQueueSize = bytes;
    impl_->shared->ForEachConnection([bytes](auto& c) { c.SetMaxQueueSize(bytes); });
  });
}

void CServerSocket::SetMaxTotalQueueSize(int64_t bytes) {
  detail::ServerShared& shared = *impl_->shared;
  shared.maxTotalQueueSize = bytes;
  // Raising the bound closes nothing. With a bound of 100 and queues of 80, 50 and 10, the total
  // of 140 is over, so the connection with 80 closes and the remaining 60 fit.
  if (shared.queued->Bytes() > shared.MaxTotalQueueSize()) shared.EnforceTotalQueueSize();
}

void CServerSocket::SetMaxConnections(int32_t lMaxConnections) {
  // Read only when a peer is admitted. Lowering it to 40 with 50 open closes none; new peers are
  // refused until 39 remain.
  impl_->shared->maxConnections = lMaxConnections;
}

void CServerSocket::SetMaxConnectionsPerAddress(int32_t lMaxConnections) {
  // Zero or less turns this check off in MayAdmit. Refusals here count in refusedAtLimit, as those
  // of the overall limit do.
  impl_->shared->maxPerAddress = lMaxConnections;
}

void CServerSocket::SetAllowedAddresses(const std::string& szAddresses) {
  // An empty list admits every address. Connections admitted earlier are not checked again.
  Traced("CServerSocket.SetAllowedAddresses",
         [&] { impl_->shared->allowed = detail::AddressList::Read(szAddresses); });
}

void CServerSocket::SetKeepAlive(std::chrono::seconds idle) {
  Traced("CServerSocket.SetKeepAlive", [&] {
    detail::ServerShared& shared = *impl_->shared;
    // Stored before the walk, because ApplyKeepAlive is given no value.
    shared.keepAlive.idle = detail::KeepAliveIdle(idle);
    shared.ForEachConnection([](auto& c) { c.ApplyKeepAlive(); });
  });
}

void CServerSocket::SetMaxTotalBufferSize(int64_t bytes) {
  Traced("CServerSocket.SetMaxTotalBufferSize", [&] {
    detail::ServerShared& shared = *impl_->shared;
    shared.maxTotalBufferSize = bytes;
    if (shared.held > shared.MaxTotalBufferSize()) shared.EnforceTotalBufferSize();
  });
}

void CServerSocket::SetMaxPendingSize(int64_t bytes) {
  detail::ServerShared& shared = *impl_->shared;
  shared.maxPendingSize = bytes;
  // PaceReads runs first, so the paused flag tested next is the one that holds under the new
  // bound.
  shared.ForEachConnection([](auto& c) {
    c.PaceReads();
    if (c.paused) c.ArmResume();  // the low-water mark of the new bound
  });
}

void CServerSocket::SetMaxTotalPendingSize(int64_t bytes) {
  detail::ServerShared& shared = *impl_->shared;
  shared.maxTotalPendingSize = bytes;
  for (auto* c = shared.live; c; c = c->older) c->PaceReads();
  // Comes after the walk, so connections it has just stopped are covered as well. Reading resumes
  // below half the bound: 4000 for a bound of 8000. With none stopped, this does nothing.
  shared.ArmTotalResume();  // the low-water mark of the new bound
}

void CServerSocket::SetRelay(std::weak_ptr<ServerRelay> relay) {
  Traced("CServerSocket.SetRelay", [&] {
    // In a group of loops the group is the relay, and reaches the other hubs through this one.
    if (const std::shared_ptr<detail::LoopLink> link = impl_->loopLink.lock()) {
      link->SetOuterRelay(std::move(relay));
      return;
    }
    impl_->InstallRelay(std::move(relay));
  });
}

void CServerSocket::Impl::InstallRelay(std::weak_ptr<ServerRelay> relay) {
  // The relays hear of the connections once the walks are over: they are host code, which
  // may release connections or change the registry.
  const std::vector<detail::RelayLeave> leaves = shared->TakeRelayLeaves();
  // The leave notices were taken above while the old relay was still set, and each carries its own
  // relay, so replacing it here doesn't redirect them.
  shared->relay = std::move(relay);
  // Shared ownership keeps these clients alive even if a relay's code drops them from the
  // registry.
  std::vector<std::shared_ptr<CClient>> joining;
  if (objClients)
    for (const std::shared_ptr<CClient>& client : *objClients)
      if (IsConnected(client)) joining.push_back(client);
  // Leaves are told before joins, so when the same relay is installed again its clients end up
  // listed, not removed.
  for (const detail::RelayLeave& leave : leaves) leave.Tell();
  for (const std::shared_ptr<CClient>& client : joining) {
    // Still registered and connected after what the relays have run so far.
    if (!IsConnected(client) || !objClients) continue;
    const std::string& id = client->GetClientID();
    const Clients& clients = objClients->GetPrivateCollection();
    // The ID alone isn't enough: another connection may have been registered under it meanwhile,
    // so the entry must still be this very client.
    if (clients.Contains(id) && clients.Item(id) == client)
      detail::ServerAccess::Of(*client).JoinRelay();
  }
}

void CServerSocket::SetSendCoalescing(std::chrono::microseconds delay) {
  // Both ends are allowed: 1000000 passes, 1000001 throws. The check precedes the store, so a
  // refused value leaves the old delay in force.
  if (delay.count() < 0 || delay > kMostSendCoalescing)
    throw Error(errc::kInvalidCall, "CServerSocket",
                "The send coalescing delay must be 0 to " +
                    std::to_string(kMostSendCoalescing.count()) + " microseconds, not " +
                    std::to_string(delay.count()))
        .WithSuffix("CServerSocket.SetSendCoalescing");
  detail::ServerShared& shared = *impl_->shared;
  shared.sendCoalescing = delay;
  for (auto* c = shared.live; c; c = c->older)
    if (c->objClientSocket) c->objClientSocket->SendCoalescing(delay);
}

void CServerSocket::SetLingerTime(std::chrono::milliseconds time) {
  detail::ServerShared& shared = *impl_->shared;
  shared.lingerTime = time.count() < 0 ? transport::kDefaultLingerTime : time;
  // Passes on the stored time, not the argument, so -1 reaches the connections as the default.
  // Zero is kept as zero.
  shared.ForEachConnection([&shared](auto& c) { c.SetLingerTime(shared.lingerTime); });
}

Statistics CServerSocket::GetStatistics() const {
  const detail::ServerShared& shared = *impl_->shared;
  Statistics totals;
  // The sums start from shared.gone; the walk below adds the live connections.
  detail::AddCounters(totals, shared.gone);
  totals.closedAtQueueBound = shared.closedAtQueueBound;
  totals.closedAtBufferBound = shared.closedAtBufferBound;
  totals.closedAtTotalQueueBound = shared.closedAtTotalQueueBound;
  totals.refusedAtLimit = shared.refusedAtLimit;
  totals.refusedByAddress = shared.refusedByAddress;
  // A released listener's count is moved into shedBefore, so the figure survives a restart: 3 from
  // earlier listeners and 2 from this one give 5.
  totals.refusedForDescriptors =
      shared.shedBefore + (impl_->objServerSocket ? impl_->objServerSocket->AcceptsShed() : 0);
  totals.foundDead = shared.foundDead;
  totals.openConnections = shared.open;
  totals.maxConnections = shared.MaxConnections();
  totals.maxTotalBufferSize = shared.MaxTotalBufferSize();
  totals.maxTotalQueueSize = shared.MaxTotalQueueSize();
  totals.queuedMemory = shared.queued->Bytes();
  totals.messagesOrphaned = shared.messagesOrphaned;
  totals.tlsFailures = shared.tlsFailures;
  totals.lastTlsFailure = shared.lastTlsFailure;
  totals.pendingBytes = shared.pending->Bytes();
  totals.maxTotalPendingSize = shared.MaxTotalPendingSize();
  totals.heldBytes = shared.held;
  for (const auto* c = shared.live; c; c = c->older) {
    // A copy, so adding the buffer's own drop counts doesn't alter the connection's counters and
    // repeated calls don't add them twice.
    ConnectionStatistics counts = c->counts;
    counts.framesDropped += static_cast<int64_t>(c->buffer.DroppedCandidates());
    counts.framesOversized += static_cast<int64_t>(c->buffer.DroppedOversized());
    if (c->objClientSocket) {
      const transport::TrafficCounts traffic = c->objClientSocket->Traffic();
      counts.bytesOut += traffic.sent;
      totals.queuedBytes += traffic.queued;
    }
    detail::AddCounters(totals, counts);
    if (c->paused) ++totals.pausedConnections;
  }
  // This list follows the registry, not the live list: a connection the host took out still counts
  // in the totals but has no entry here.
  if (impl_->objClients) {
    for (const std::shared_ptr<CClient>& client : *impl_->objClients)
      if (client) totals.connections.push_back(detail::ServerAccess::Of(*client).Figures());
  }
  return totals;
}

}  // namespace tolvern
