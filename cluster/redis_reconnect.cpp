// RedisLink, a connection lost, refused or stalled: dropped, forgotten, and tried again after a
// backoff; the deadlines of connecting and of replies checked on a housekeeping timer.
#include <hiredis/async.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#include "redis_link_impl.h"

namespace tolvern::cluster {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kHousekeeping{200};

}  // namespace

void RedisLink::Impl::Enter(Connection& conn, Phase phase) {
  conn.phase = phase;
  conn.phaseSince = Clock::now();
}

void RedisLink::Impl::Failed(Connection& conn, const std::string& why) {
  if (conn.phase == Phase::Up)
    ++stats.connectionsLost;
  else
    ++stats.attemptsFailed;
  lastError = std::string(conn.Name()) + " connection to " + masked + ": " + why;
  Enter(conn, Phase::Waiting);
  conn.handshakeAnswered = false;
  conn.awaiting.clear();
  conn.confirmed.clear();
  if (closed) return;

  const auto ceiling = conn.backoff.count();
  std::uniform_int_distribution<long long> pick(ceiling / 2, ceiling);
  const milliseconds wait(pick(random));
  conn.backoff = std::min(conn.backoff * 2, options.backoffMax);
  std::weak_ptr<Impl> weak = shared_from_this();
  conn.retry.expires_after(wait);
  conn.retry.async_wait([weak, &conn](const std::error_code& error) {
    auto self = weak.lock();
    if (!self || self->closed || error || conn.phase != Phase::Waiting) return;
    self->Connect(conn);
    self->Settle(conn);
    self->Deliver();
  });
}

void RedisLink::Impl::Drop(Connection& conn, const std::string& why) {
  if (conn.context == nullptr) return;
  if (conn.failure.empty()) conn.failure = why;
  redisAsyncFree(conn.context);  // runs the pending callbacks (as lost) and the cleanup hook
  Settle(conn);                  // forgets the context at once
  if (!deliveries.empty()) PostDeliver();
}

void RedisLink::Impl::Settle(Connection& conn) {
  if (closed) return;
  if (conn.context != nullptr && !conn.failure.empty() && conn.adapter->Attached())
    redisAsyncFree(conn.context);
  if (conn.context != nullptr && !conn.adapter->Attached()) {
    // hiredis freed the context: the connection is gone.
    conn.context = nullptr;
    conn.adapter.reset();
    for (auto& entry : conn.pending) Lose(entry, "the connection was lost before the reply");
    conn.pending.clear();
    std::string why = conn.failure.empty() ? "connection closed" : conn.failure;
    conn.failure.clear();
    Failed(conn, why);
  }
  if (conn.phase == Phase::Connecting && conn.handshakeAnswered && conn.awaiting.empty()) {
    Enter(conn, Phase::Up);
    conn.backoff = options.backoffMin;
    ++stats.connectionsMade;
  }
  UpdateState();
}

void RedisLink::Impl::ArmHousekeeping() {
  std::weak_ptr<Impl> weak = shared_from_this();
  housekeeping.expires_after(kHousekeeping);
  housekeeping.async_wait([weak](const std::error_code& error) {
    auto self = weak.lock();
    if (!self || self->closed || error) return;
    self->CheckDeadlines(self->commands);
    self->CheckDeadlines(self->subscriptions);
    self->ArmHousekeeping();
    self->Deliver();
  });
}

void RedisLink::Impl::CheckDeadlines(Connection& conn) {
  const auto now = Clock::now();
  if ((conn.phase == Phase::Connecting || conn.phase == Phase::Resolving) &&
      now - conn.phaseSince > options.connectTimeout) {
    const std::string why =
        "no answer within " + std::to_string(options.connectTimeout.count()) + " ms";
    if (conn.phase == Phase::Resolving) {
      conn.resolver.cancel();
      Failed(conn, why);
    } else {
      Drop(conn, why);
    }
  } else if (conn.phase == Phase::Up && !conn.pending.empty() &&
             now - conn.pending.front().sent > options.replyTimeout) {
    Drop(conn, "no reply within " + std::to_string(options.replyTimeout.count()) + " ms");
  }
  Settle(conn);
}

}  // namespace tolvern::cluster
