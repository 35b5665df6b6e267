// RedisLink, the subscriptions: the channels kept across connections, confirmed by Redis, and
// the messages on them handed to their handlers from the loop.
#include <hiredis/hiredis.h>

#include <string>
#include <utility>
#include <vector>

#include "redis_link_impl.h"

namespace tolvern::cluster {

void RedisLink::Impl::SendSubscription(Connection& conn, const std::vector<std::string>& args) {
  if (!SendArgv(conn, args)) return;
  const bool subscribe = args[0] == "SUBSCRIBE";
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (subscribe) {
      conn.awaiting.insert(args[i]);
    } else {
      conn.awaiting.erase(args[i]);
      conn.confirmed.erase(args[i]);
    }
  }
}

bool RedisLink::Impl::IsPush(const redisReply* reply) {
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements < 3) return false;
  const redisReply* kind = reply->element[0];
  if (kind->type != REDIS_REPLY_STRING) return false;
  const std::string name(kind->str, kind->len);
  return name == "message" || name == "subscribe" || name == "unsubscribe";
}

void RedisLink::Impl::Pushed(Connection& conn, const redisReply* reply) {
  const std::string kind(reply->element[0]->str, reply->element[0]->len);
  const redisReply* name = reply->element[1];
  if (name->type != REDIS_REPLY_STRING) return;
  std::string channel(name->str, name->len);
  if (channel == probeChannel) {
    if (kind == "subscribe") {
      conn.awaiting.erase(channel);
      conn.probing = false;
    } else if (kind == "message" && reply->element[2]->type == REDIS_REPLY_STRING &&
               roundTripSent &&
               std::string(reply->element[2]->str, reply->element[2]->len) == roundTripToken) {
      roundTripDone = true;  // Settle raises the state once hiredis has returned
    }
    return;
  }
  if (kind == "subscribe") {
    conn.awaiting.erase(channel);
    if (channels.count(channel) != 0) conn.confirmed.insert(channel);
  } else if (kind == "unsubscribe") {
    conn.confirmed.erase(channel);
  } else {
    const redisReply* payload = reply->element[2];
    if (payload->type != REDIS_REPLY_STRING) return;
    Queue([this, channel = std::move(channel), text = std::string(payload->str, payload->len)] {
      auto found = channels.find(channel);
      if (found == channels.end() || !found->second) return;
      ++stats.messagesReceived;
      auto handler = found->second;  // the handler may unsubscribe or replace itself
      handler(channel, text);
    });
  }
}

void RedisLink::Subscribe(const std::string& channel, MessageHandler onMessage) {
  auto& conn = impl_->subscriptions;
  const bool known = impl_->channels.count(channel) != 0;
  impl_->channels[channel] = std::move(onMessage);
  if (!known && conn.context != nullptr) impl_->SendSubscription(conn, {"SUBSCRIBE", channel});
}

void RedisLink::Unsubscribe(const std::string& channel) {
  auto& conn = impl_->subscriptions;
  if (impl_->channels.erase(channel) == 0) return;
  if (conn.context != nullptr &&
      (conn.awaiting.count(channel) != 0 || conn.confirmed.count(channel) != 0))
    impl_->SendSubscription(conn, {"UNSUBSCRIBE", channel});
  impl_->Settle(conn);  // a subscription no longer awaited may complete the handshake
}

bool RedisLink::Subscribed(const std::string& channel) const {
  return impl_->subscriptions.confirmed.count(channel) != 0;
}

}  // namespace tolvern::cluster
