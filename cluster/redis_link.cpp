// RedisLink: the link's state, the host's handlers run outside hiredis, and the public calls
// that belong to no single job (see redis_link_impl.h for the others).
#include "redis_link.h"

#include <hiredis/async.h>

#include <asio/post.hpp>
#include <random>
#include <string>
#include <utility>

#include "redis_link_impl.h"
#include "tolvern/event_loop.h"
#include "tolvern/event_loop_asio.h"

namespace tolvern::cluster {

using std::chrono::milliseconds;

RedisLink::Impl::Impl(RedisLink* link, RedisUrl url, RedisLinkOptions options)
    : io(AsioContext(EventLoop::Current())),
      url(std::move(url)),
      masked(this->url.Masked()),
      options(options),
      link(link),
      commands(this, Role::Commands, io),
      subscriptions(this, Role::Subscriptions, io),
      housekeeping(io),
      random(std::random_device{}()) {
  if (this->options.backoffMin <= milliseconds(0)) this->options.backoffMin = milliseconds(100);
  if (this->options.backoffMax < this->options.backoffMin)
    this->options.backoffMax = this->options.backoffMin;
  commands.backoff = subscriptions.backoff = this->options.backoffMin;
}

void RedisLink::Impl::Start() {
  Connect(commands);
  Connect(subscriptions);
  ArmHousekeeping();
  Settle(commands);
  Settle(subscriptions);
}

void RedisLink::Impl::UpdateState() {
  const bool nowUp = commands.phase == Phase::Up && subscriptions.phase == Phase::Up;
  if (nowUp == up) return;
  up = nowUp;
  const std::string reason = up ? "connected to " + masked : lastError;
  Queue([this, nowUp, reason] {
    if (link == nullptr || !link->StateChange) return;
    auto handler = link->StateChange;  // the handler may replace itself
    handler(nowUp, reason);
  });
}

void RedisLink::Impl::Queue(std::function<void()> fn) {
  if (!closed) deliveries.push_back(std::move(fn));
}

void RedisLink::Impl::Deliver() {
  // A handler that runs the loop gets the handlers queued meanwhile from a nested call.
  auto self = shared_from_this();
  struct Reset {
    Impl* impl;
    ~Reset() {
      if (!impl->closed && !impl->deliveries.empty()) impl->PostDeliver();
    }
  } reset{this};
  while (!closed && !deliveries.empty()) {
    auto fn = std::move(deliveries.front());
    deliveries.pop_front();
    fn();
  }
}

void RedisLink::Impl::PostDeliver() {
  std::weak_ptr<Impl> weak = shared_from_this();
  asio::post(io, [weak] {
    if (auto self = weak.lock()) self->Deliver();
  });
}

void RedisLink::Impl::Close() {
  closed = true;
  link = nullptr;
  deliveries.clear();
  housekeeping.cancel();
  for (Connection* conn : {&commands, &subscriptions}) {
    conn->retry.cancel();
    conn->resolver.cancel();
    if (conn->context != nullptr) redisAsyncFree(conn->context);
    conn->context = nullptr;
    conn->adapter.reset();
    conn->pending.clear();
  }
  channels.clear();
}

RedisReply NoReply(std::string why) {
  RedisReply out;
  out.type = RedisReply::Type::None;
  out.text = std::move(why);
  return out;
}

RedisLink::RedisLink(const std::string& url, RedisLinkOptions options)
    : impl_(std::make_shared<Impl>(this, RedisUrl::Parse(url), options)) {
  impl_->Start();
}

RedisLink::~RedisLink() {
  impl_->Close();
}

bool RedisLink::Up() const {
  return impl_->up;
}

bool RedisLink::CommandsReady() const {
  return impl_->commands.phase == Impl::Phase::Up;
}

std::string RedisLink::Url() const {
  return impl_->masked;
}

std::string RedisLink::LastError() const {
  return impl_->lastError;
}

RedisLinkStatistics RedisLink::GetStatistics() const {
  RedisLinkStatistics out = impl_->stats;
  out.pendingCommands = impl_->commands.pending.size();
  out.pendingBytes = impl_->pendingBytes;
  return out;
}

}  // namespace tolvern::cluster
