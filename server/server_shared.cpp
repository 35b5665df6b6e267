// What all connections of one server endpoint share: admission by count and address, the one
// guarded pass that enforces a total bound, the connections stopped at the total pending bound,
// and the relay's leave notices taken while walking and told after.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "server/server_impl.h"
#include "tolvern/event_loop.h"
#include "transport/wsa_errors.h"

namespace tolvern {

bool detail::ServerShared::MayAdmit(const std::string& peer) {
  if (!allowed.Empty() && !allowed.Contains(peer)) {
    ++refusedByAddress;
    return false;
  }
  if (open >= MaxConnections()) {
    ++refusedAtLimit;
    return false;
  }
  if (maxPerAddress > 0) {
    const auto found = openFrom.find(peer);
    if (found != openFrom.end() && found->second >= maxPerAddress) {
      ++refusedAtLimit;
      return false;
    }
  }
  return true;
}

void detail::ServerShared::Admitted(const std::string& peer) {
  ++openFrom[peer];
  ++open;
}

void detail::ServerShared::Left(const std::string& peer) noexcept {
  --open;
  const auto found = openFrom.find(peer);
  if (found != openFrom.end() && --found->second <= 0) openFrom.erase(found);
}

void detail::RelayLeave::Tell() const noexcept {
  if (!relay) return;
  try {
    relay->ClientLeft(detail::TextOf(clientId));
  } catch (...) {  // the relay's listing expires the ID by itself if it cannot be told now
  }
}

void detail::ServerShared::NoteTlsFailure(const std::string& reason) {
  ++tlsFailures;
  lastTlsFailure = reason;
}

using Connection = detail::ServerShared::Connection;

/// One pass of a total bound: while `over(shared)` holds, closes the live connection with the
/// largest `sizeOf` (those of 0 stay), counting each close in `closed`. The closes make the
/// totals smaller without a pass of their own: a pass entered while one runs returns at once,
/// so the stack never grows with the connections closed. The connections are looked at once
/// and taken largest first from a heap: n + k log n steps for k closes, not n times k.
void detail::ServerShared::CloseLargestWhile(bool (*over)(const ServerShared&),
                                             int64_t (*sizeOf)(const Connection&),
                                             int64_t ServerShared::*closed) noexcept {
  ServerShared& shared = *this;
  ++bounds.depth;
  bounds.deepest = std::max(bounds.deepest, bounds.depth);
  struct Leave {
    detail::ServerShared::Passes& bounds;
    ~Leave() { --bounds.depth; }
  } leave{bounds};
  if (bounds.running || !over(shared)) return;
  bounds.running = true;
  ++bounds.passes;
  struct Candidate {
    int64_t size;
    Connection* connection;
    bool operator<(const Candidate& other) const { return size < other.size; }
  };
  std::vector<Candidate> heap;
  try {
    shared.ForEachConnection([&](Connection& c) {
      ++bounds.steps;
      if (const int64_t size = sizeOf(c); size > 0) heap.push_back({size, &c});
    });
    std::make_heap(heap.begin(), heap.end());
  } catch (...) {  // no memory for the list: the closes wait for the next pass
    heap.clear();
  }
  while (!heap.empty() && over(shared)) {
    std::pop_heap(heap.begin(), heap.end());
    Connection& largest = *heap.back().connection;
    heap.pop_back();
    ++bounds.steps;
    ++(shared.*closed);
    largest.CloseAtBound(static_cast<int16_t>(transport::wsa::kConnectionAborted));
  }
  bounds.running = false;
}

void detail::ServerShared::EnforceTotalBufferSize() noexcept {
  CloseLargestWhile([](const ServerShared& s) { return s.held > s.MaxTotalBufferSize(); },
                    [](const Connection& c) { return static_cast<int64_t>(c.buffer.Memory()); },
                    &ServerShared::closedAtBufferBound);
}

void detail::ServerShared::EnforceTotalQueueSize() noexcept {
  CloseLargestWhile([](const ServerShared& s) { return s.queued->Bytes() > s.MaxTotalQueueSize(); },
                    [](const Connection& c) {
                      return c.objClientSocket ? c.objClientSocket->Traffic().queued : int64_t{0};
                    },
                    &ServerShared::closedAtTotalQueueBound);
}

std::vector<detail::RelayLeave> detail::ServerShared::TakeRelayLeaves() noexcept {
  std::vector<RelayLeave> leaves;
  std::size_t count = 0;
  for (const CClient::Impl* c = live; c; c = c->older) ++count;
  try {
    leaves.reserve(count);
  } catch (...) {  // no memory for the notices: the relays' listings expire the IDs by themselves
  }
  for (CClient::Impl* c = live; c; c = c->older) {
    RelayLeave leave = c->TakeRelayLeave();
    if (leave.relay && leaves.size() < leaves.capacity()) leaves.push_back(std::move(leave));
  }
  return leaves;
}

void detail::ServerShared::DetachAll() noexcept {
  const std::vector<RelayLeave> leaves = TakeRelayLeaves();
  for (CClient::Impl* connection = live; connection; connection = connection->older)
    connection->Detach();
  for (const RelayLeave& leave : leaves) leave.Tell();
}

void detail::ServerShared::PausedAtTotal(const std::weak_ptr<CClient>& connection) {
  try {
    pausedAtTotal->push_back(connection);
  } catch (...) {  // no memory: the connection reads again at its next event
    return;
  }
  if (!pending->AwaitingResume()) ArmTotalResume();
}

void detail::ServerShared::ArmTotalResume() noexcept {
  if (pausedAtTotal->empty()) return;
  // The list is the callback's own: the endpoint may be gone by the time the total falls.
  pending->ResumeBelow(MaxTotalPendingSize() / 2, [list = pausedAtTotal]() noexcept {
    try {
      EventLoop::Current().Post([due = std::move(*list)] {
        for (const std::weak_ptr<CClient>& weak : due)
          if (const std::shared_ptr<CClient> client = weak.lock())
            detail::ServerAccess::Of(*client).Resume();
      });
    } catch (...) {  // as for a connection's own resume
    }
    list->clear();
  });
}

}  // namespace tolvern
