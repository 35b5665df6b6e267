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

void RedisLink::Impl::TimedOut(Connection& conn, const std::string& why) {
  if (conn.context == nullptr) return;
  ++stats.timedOut;
  conn.adapter->ResetOnClose();
  Drop(conn, why);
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
    authenticationRefused = false;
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
    for (Connection* conn : self->Connections()) self->CheckDeadlines(*conn);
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
  } else if (conn.phase == Phase::Up) {
    // Late only when nothing has moved on the socket meanwhile either: a long command still
    // being written, or a long reply still being read, is not a silent link.
    const auto late = [&](Clock::time_point since) {
      return now - std::max(since, conn.lastProgress) > options.replyTimeout;
    };
    const std::string within = " within " + std::to_string(options.replyTimeout.count()) + " ms";
    if (!conn.pending.empty() && late(conn.pending.front().sent + conn.pending.front().grace)) {
      TimedOut(conn, "no reply" + within);
    } else if (conn.probing && late(conn.probeSent)) {
      TimedOut(conn, "no answer to a probe" + within);
    } else if (conn.role == Role::Subscriptions && roundTripSent && !roundTripDone &&
               now - roundTripAt > options.replyTimeout) {
      TimedOut(conn, "a message published by this link did not come back" + within);
    } else {
      Probe(conn, now);
    }
  }
  Settle(conn);
}

void RedisLink::Impl::Probe(Connection& conn, Clock::time_point now) {
  if (now - conn.lastProgress < options.probeInterval) return;
  if (conn.role == Role::Subscriptions) {
    // A subscribed connection takes few commands: a SUBSCRIBE of the channel it holds already
    // is answered, changes nothing, and (unlike PING there) reaches the link's handler.
    if (conn.probing || !SendArgv(conn, {"SUBSCRIBE", probeChannel})) return;
    conn.probing = true;
    conn.probeSent = now;
  } else {
    if (!conn.pending.empty()) return;  // a blocking read, or a command, is on its way
    SendInternal(conn, {"PING"});
  }
  ++stats.probesSent;
}

}  // namespace tolvern::cluster
