// RedisLink, making a connection: the address resolved on the loop, hiredis's connection watched
// by the adapter, and the handshake (AUTH, SELECT, then a PING whose answer says that everything
// before it was taken) sent as soon as the connection is made.
#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <asio/ip/address.hpp>
#include <string>
#include <utility>
#include <vector>

#include "redis_link_impl.h"
#include "tolvern/event_loop_asio.h"

namespace tolvern::cluster {

void RedisLink::Impl::Connect(Connection& conn) {
  conn.failure.clear();
  std::error_code error;
  const asio::ip::address address = asio::ip::make_address(url.host, error);
  if (!error) {
    StartConnect(conn, address.to_string());
    return;
  }
  // A name: asked of the resolver, which answers on the loop.
  Enter(conn, Phase::Resolving);
  std::weak_ptr<Impl> weak = shared_from_this();
  conn.resolver.async_resolve(
      url.host, std::to_string(url.port),
      [weak, &conn](const std::error_code& failed,
                    const asio::ip::tcp::resolver::results_type& found) {
        auto self = weak.lock();
        if (!self || self->closed || failed == asio::error::operation_aborted) return;
        if (conn.phase != Phase::Resolving) return;  // given up on meanwhile
        if (failed || found.empty()) {
          self->Failed(conn, "cannot resolve " + self->url.host +
                                 (failed ? ": " + failed.message() : std::string()));
        } else {
          self->StartConnect(conn, found.begin()->endpoint().address().to_string());
        }
        self->Settle(conn);
        self->Deliver();
      });
}

void RedisLink::Impl::StartConnect(Connection& conn, const std::string& address) {
  redisAsyncContext* context = redisAsyncConnect(address.c_str(), url.port);
  if (context == nullptr) return Failed(conn, "cannot make a connection (out of memory)");
  if (context->err != 0) {
    std::string why = context->errstr != nullptr ? context->errstr : "cannot connect";
    redisAsyncFree(context);
    return Failed(conn, why);
  }
  std::weak_ptr<Impl> weak = shared_from_this();
  Connection* target = &conn;
  auto adapter = detail::RedisAdapter::Attach(context, io, [weak, target] {
    if (auto self = weak.lock()) {
      target->lastProgress = Clock::now();
      self->Settle(*target);
      self->Deliver();
    }
  });
  if (!adapter) {
    redisAsyncFree(context);
    return Failed(conn, "cannot watch the connection's socket");
  }
  context->data = &conn;
  conn.context = context;
  conn.adapter = std::move(adapter);
  conn.handshakeAnswered = false;
  conn.awaiting.clear();
  conn.confirmed.clear();
  conn.probing = false;
  conn.lastProgress = Clock::now();
  Enter(conn, Phase::Connecting);
  // A peer that vanished, or a path that went silent, ends the connection from below too.
  SetTcpKeepAlive(conn.adapter->Socket(), options.keepAlive, options.keepAlive, 3,
                  options.userTimeout);
  redisAsyncSetConnectCallback(context, &Impl::OnConnect);
  redisAsyncSetDisconnectCallback(context, &Impl::OnDisconnect);

  // The handshake, sent as soon as the connection is made: AUTH, SELECT, then a PING whose
  // answer says that everything before it was taken.
  if (!url.password.empty()) {
    if (url.user.empty())
      SendInternal(conn, {"AUTH", url.password});
    else
      SendInternal(conn, {"AUTH", url.user, url.password});
  }
  if (conn.role != Role::Subscriptions && url.db != 0)
    SendInternal(conn, {"SELECT", std::to_string(url.db)});
  SendInternal(conn, {"PING"});
  if (conn.role == Role::Subscriptions) {
    // The link's own channel first: its probes and its round trip.
    std::vector<std::string> subscribe{"SUBSCRIBE", probeChannel};
    for (const auto& entry : channels) subscribe.push_back(entry.first);
    SendSubscription(conn, subscribe);
  }
}

void RedisLink::Impl::SendInternal(Connection& conn, const std::vector<std::string>& args) {
  if (!SendArgv(conn, args)) return;
  Pending entry;
  entry.sent = Clock::now();
  entry.handshake = true;
  conn.pending.push_back(std::move(entry));
}

bool RedisLink::Impl::SendArgv(Connection& conn, const std::vector<std::string>& args) {
  if (conn.context == nullptr) return false;
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  return redisAsyncCommandArgv(conn.context, &Impl::OnReply, nullptr, static_cast<int>(args.size()),
                               argv.data(), lengths.data()) == REDIS_OK;
}

void RedisLink::Impl::OnConnect(const redisAsyncContext* context, int status) {
  auto* conn = static_cast<Connection*>(context->data);
  if (status != REDIS_OK && conn->failure.empty())
    conn->failure = context->errstr != nullptr ? context->errstr : "cannot connect";
}

void RedisLink::Impl::OnDisconnect(const redisAsyncContext* context, int status) {
  auto* conn = static_cast<Connection*>(context->data);
  if (status != REDIS_OK && conn->failure.empty())
    conn->failure = context->errstr != nullptr ? context->errstr : "connection lost";
}

}  // namespace tolvern::cluster
