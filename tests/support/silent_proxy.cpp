/*
 * Relays TCP bytes between each accepted loopback connection and a new connection to the target
 * port, driven by a 1 ms timer on the current event loop. Each turn accepts and pairs waiting
 * connections, moves bytes both ways through one buffer per direction, then drops the pairs that
 * have finished or been reset. While silent, a turn does nothing, so bytes wait in the sockets and
 * buffers.
 */
#include "support/silent_proxy.h"

#include <algorithm>
#include <chrono>

namespace tolvern::test {

// poll_ is declared last, so the timer starts only once the members Step() uses exist.
SilentProxy::SilentProxy(int targetPort)
    : targetPort_(targetPort),
      listener_(RawListener::Open()),
      poll_(EventLoop::Current().Every(std::chrono::milliseconds(1), [this] { Step(); })) {}

SilentProxy::~SilentProxy() {
  poll_.Stop();
}

std::string SilentProxy::RedisUrl() const {
  return "redis://127.0.0.1:" + std::to_string(Port());
}

void SilentProxy::Move(Direction& d) {
  char buffer[65536];
  // Reading stops at 4 MiB pending, so a slow receiver leaves further bytes in the sender's
  // socket; the last read may overshoot by up to 65,535 bytes.
  while (!d.ended && d.pending.size() < (std::size_t{4} << 20)) {
    const long n = net::Receive(d.from->fd(), buffer, sizeof buffer);
    const int error = n < 0 ? net::LastError() : 0;
    if (n > 0) {
      d.pending.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && net::Interrupted(error)) {
      continue;
    } else {
      if (n == 0) d.ended = true;
      if (n < 0 && !net::WouldBlock(error)) d.ended = d.reset = true;
      break;
    }
  }
  while (!d.pending.empty()) {
    const long n = net::Send(d.to->fd(), d.pending.data(), d.pending.size());
    if (n <= 0) break;
    d.pending.erase(0, static_cast<std::size_t>(n));
  }
  // An orderly end waits until pending has drained, while a reset goes out at once. done keeps
  // either from being passed on twice.
  if (d.ended && !d.done && (d.pending.empty() || d.reset)) {
    d.done = true;
    if (d.reset)
      d.to->Reset();
    else
      d.to->ShutdownWrite();
  }
}

void SilentProxy::Step() {
  if (silent_) return;
  while (std::optional<RawSocket> down = listener_.TryAccept()) {
    auto link = std::make_unique<Link>();
    link->down = std::move(*down);
    link->up = RawSocket::Connect(targetPort_);
    for (const RawSocket* s : {&link->down, &link->up})
      net::SetOption(s->fd(), net::Option::kNoDelay, 1);
    link->toServer.from = &link->down;
    link->toServer.to = &link->up;
    link->toProgram.from = &link->up;
    link->toProgram.to = &link->down;
    links_.push_back(std::move(link));
  }
  for (const auto& link : links_) {
    // A side reset while the path was silent never had what it sent meanwhile delivered (on a
    // real path the packets were lost, and the reset ended their retransmission): the other
    // side is reset and the bytes waiting here dropped.
    if (net::ConnectError(link->down.fd()) != 0 || net::ConnectError(link->up.fd()) != 0) {
      link->down.Reset();
      link->up.Reset();
      link->toServer.reset = link->toServer.done = true;
      continue;
    }
    Move(link->toServer);
    if (!link->toServer.reset) Move(link->toProgram);
  }
  links_.erase(std::remove_if(links_.begin(), links_.end(),
                              [](const std::unique_ptr<Link>& link) {
                                // An orderly pair needs both directions done, since a side that
                                // has finished sending may still receive.
                                return (link->toServer.done && link->toProgram.done) ||
                                       link->toServer.reset || link->toProgram.reset;
                              }),
               links_.end());
}

}  // namespace tolvern::test
