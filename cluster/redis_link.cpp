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

namespace {

// Digits are filled in from the right, so leading zeros stay and the length is always 16: the
// value 0x2A gives "000000000000002a".
std::string RandomHex(std::mt19937_64& random) {
  static const char digits[] = "0123456789abcdef";
  uint64_t value = random();
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[i] = digits[value & 0xF];
  return out;
}

}  // namespace

// `masked` is read from this->url because the parameter of the same name has been moved from by
// then. `reads` is built even without withReads; Connections() then leaves it out, so it is never
// connected.
RedisLink::Impl::Impl(RedisLink* link, RedisUrl url, RedisLinkOptions options, bool withReads)
    : io(AsioContext(EventLoop::Current())),
      url(std::move(url)),
      masked(this->url.Masked()),
      options(options),
      link(link),
      commands(this, Role::Commands, io),
      subscriptions(this, Role::Subscriptions, io),
      reads(this, Role::Reads, io),
      withReads(withReads),
      housekeeping(io),
      random(std::random_device{}()) {
  probeChannel = "tolvern-link:" + RandomHex(random);
  if (this->options.replyTimeout <= milliseconds(0))
    this->options.replyTimeout = milliseconds(3000);
  if (this->options.probeInterval <= milliseconds(0))
    this->options.probeInterval = milliseconds(1000);
  // A zero minimum would stay zero when Failed doubles it, and retries would follow each other
  // without a pause.
  if (this->options.backoffMin <= milliseconds(0)) this->options.backoffMin = milliseconds(100);
  if (this->options.backoffMax < this->options.backoffMin)
    this->options.backoffMax = this->options.backoffMin;
  // The first ceiling for Failed: with 100 ms the first wait is drawn from 50 to 100 ms, and the
  // ceiling then doubles up to backoffMax.
  commands.backoff = subscriptions.backoff = reads.backoff = this->options.backoffMin;
}

std::vector<RedisLink::Impl::Connection*> RedisLink::Impl::Connections() {
  if (withReads) return {&commands, &subscriptions, &reads};
  return {&commands, &subscriptions};
}

// Needs an Impl already owned by a shared_ptr, since the callbacks set up here take weak
// references. Nothing is delivered from here: an immediate failure is only queued, so the host can
// still set StateChange before the loop runs.
void RedisLink::Impl::Start() {
  for (Connection* conn : Connections()) Connect(*conn);
  ArmHousekeeping();
  for (Connection* conn : Connections()) Settle(*conn);
}

void RedisLink::Impl::UpdateState() {
  bool connected = true;
  for (Connection* conn : Connections()) connected = connected && conn->phase == Phase::Up;
  if (!connected) {
    // Losing any one connection voids the round trip, so a new one must succeed before the link is
    // up again.
    roundTripSent = roundTripDone = false;
  } else if (!roundTripSent) {
    // Up only once a message published here has come back through the subscription: both
    // connections carry traffic end to end, not merely answer.
    roundTripToken = RandomHex(random);
    roundTripSent = true;
    // CheckDeadlines counts replyTimeout from here and drops the subscription connection if the
    // message is not back by then.
    roundTripAt = Clock::now();
    SendInternal(commands, {"PUBLISH", probeChannel, roundTripToken});
  }
  const bool nowUp = connected && roundTripDone;
  std::string reason;
  if (nowUp) {
    if (up) return;
    reason = "connected to " + masked;
    raisedCause.clear();
  } else {
    // Down: raised when it goes down, and again whenever the reason changes (a first attempt
    // that fails is such a change: the link starts down without a word).
    const std::string cause = Cause(lastError);
    // Two connections failing alike raise one change: "commands connection to X: connection
    // closed" and the same for subscriptions share a cause. Going down from up is raised even if
    // the cause is an old one.
    if (lastError.empty() || (!up && cause == raisedCause)) return;
    raisedCause = cause;
    reason = lastError;
  }
  up = nowUp;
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
  // Does its work when a handler throws: the loop is left with entries still queued, and they are
  // posted for a later turn.
  struct Reset {
    Impl* impl;
    ~Reset() {
      if (!impl->closed && !impl->deliveries.empty()) impl->PostDeliver();
    }
  } reset{this};
  while (!closed && !deliveries.empty()) {
    // Taken off the queue before it runs, so a nested Deliver cannot run it twice and a Close from
    // inside it cannot destroy it.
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

// `closed` is set first because redisAsyncFree runs callbacks of its own: Queue then drops what
// they add, and Settle does nothing.
void RedisLink::Impl::Close() {
  closed = true;
  link = nullptr;
  deliveries.clear();
  housekeeping.cancel();
  for (Connection* conn : Connections()) {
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

RedisLink::RedisLink(const std::string& url, RedisLinkOptions options, bool withReads)
    : impl_(std::make_shared<Impl>(this, RedisUrl::Parse(url), options, withReads)) {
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

bool RedisLink::AuthenticationRefused() const {
  return impl_->authenticationRefused;
}

bool RedisLink::ReadsReady() const {
  return impl_->withReads && impl_->reads.phase == Impl::Phase::Up;
}

// "reads connection to X: connection closed" gives "connection closed"; the colons inside a URL do
// not match, having no space after them.
std::string RedisLink::Impl::Cause(const std::string& lastError) {
  const std::size_t colon = lastError.find(": ");
  return colon == std::string::npos ? lastError : lastError.substr(colon + 2);
}

// pendingCommands covers the command connection alone, including the link's own PING and PUBLISH
// entries.
RedisLinkStatistics RedisLink::GetStatistics() const {
  RedisLinkStatistics out = impl_->stats;
  out.pendingCommands = impl_->commands.pending.size();
  out.pendingBytes = impl_->pendingBytes;
  return out;
}

}  // namespace tolvern::cluster
