/*
 * Relays loopback connections both ways by polling: a one-millisecond timer runs Step, which takes
 * waiting connections and then gives each direction of each link one turn in Move. Move drains the
 * sending socket into a string and passes on at most one piece of random length. While bytes are
 * left over, Step posts itself again, so a backlog does not have to wait for the timer. The shared
 * flag alive_ tells a posted step whether the proxy still exists.
 */
#include "support/recutting_proxy.h"

#include <algorithm>
#include <chrono>

#include "support/server_peers.h"

namespace tolvern::test {

namespace {

void NoDelay(const RawSocket& s) {
  net::SetOption(s.fd(), net::Option::kNoDelay, 1);
}

}  // namespace

RecuttingProxy::RecuttingProxy(int targetPort, Cut cut, uint32_t seed)
    : targetPort_(targetPort),
      cut_(cut),
      random_(seed),
      listener_(RawListener::Open()),
      poll_(EventLoop::Current().Every(std::chrono::milliseconds(1), [this] { Step(); })) {
  // A length of 0 would send nothing and stall the stream, and uniform_int_distribution needs its
  // lower bound not to exceed the upper: {4, 2} becomes {4, 4}.
  cut_.shortest = std::max<std::size_t>(cut_.shortest, 1);
  cut_.longest = std::max(cut_.longest, cut_.shortest);
}

RecuttingProxy::~RecuttingProxy() {
  *alive_ = false;
  poll_.Stop();
}

std::string RecuttingProxy::UpstreamId(std::size_t index) const {
  return ServerWithPeers::IdOf(links_.at(index)->up);
}

void RecuttingProxy::TakeNewConnections() {
  while (std::optional<RawSocket> down = listener_.TryAccept()) {
    auto link = std::make_unique<Link>();
    link->down = std::move(*down);
    // The server listens, so the kernel completes this connect without a loop turn.
    link->up = RawSocket::Connect(targetPort_);
    NoDelay(link->down);
    NoDelay(link->up);
    // These pointers stay valid when links_ grows, because each Link has its own heap allocation.
    link->toServer.from = &link->down;
    link->toServer.to = &link->up;
    link->toClient.from = &link->up;
    link->toClient.to = &link->down;
    links_.push_back(std::move(link));
  }
}

bool RecuttingProxy::Move(Direction& d) {
  char buffer[65536];
  while (!d.ended) {
    const long n = net::Receive(d.from->fd(), buffer, sizeof buffer);
    const int error = n < 0 ? net::LastError() : 0;
    if (n > 0) {
      d.pending.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && net::Interrupted(error)) {
      continue;
    } else {
      // A real error ends the direction just as the end of the stream does; would-block only ends
      // this read.
      if (n == 0 || !net::WouldBlock(error)) d.ended = true;
      break;
    }
  }
  bool moved = false;
  if (d.offset < d.pending.size()) {
    std::uniform_int_distribution<std::size_t> length(cut_.shortest, cut_.longest);
    const std::size_t want = std::min(length(random_), d.pending.size() - d.offset);
    const long n = net::Send(d.to->fd(), d.pending.data() + d.offset, want);
    if (n > 0) {
      d.offset += static_cast<std::size_t>(n);
      ++pieces_;
      bytes_ += static_cast<uint64_t>(n);
      moved = true;
    }
    // Erasing shifts the rest of the string, so it waits until everything has gone or more than 1
    // MiB has.
    if (d.offset == d.pending.size() || d.offset > (1u << 20)) {
      d.pending.erase(0, d.offset);
      d.offset = 0;
    }
  }
  if (d.ended && !d.passedOn && d.offset == d.pending.size()) {
    d.passedOn = true;
    d.to->ShutdownWrite();
  }
  return moved;
}

void RecuttingProxy::Step() {
  TakeNewConnections();
  bool moved = false;
  bool more = false;
  for (const std::unique_ptr<Link>& link : links_) {
    for (Direction* d : {&link->toServer, &link->toClient}) {
      // Move stands first so that it still runs when an earlier direction has moved a piece.
      moved = Move(*d) || moved;
      more = more || d->offset < d->pending.size();
    }
  }
  if (moved && AfterPieces) AfterPieces();
  if (more) ScheduleStep();
}

void RecuttingProxy::ScheduleStep() {
  if (stepPosted_) return;
  stepPosted_ = true;
  // The next piece goes out on a later loop turn, after the receivers had a chance to read.
  EventLoop::Current().Post([this, alive = std::weak_ptr<bool>(alive_)] {
    const std::shared_ptr<bool> live = alive.lock();
    // The weak pointer and the flag are read before any member, as the proxy may have been
    // destroyed since the post.
    if (!live || !*live) return;
    stepPosted_ = false;
    Step();
  });
}

}  // namespace tolvern::test
