// The wait for data of a plain TCP stream on Linux, as one receive that Asio's epoll reactor
// performs when the socket is readable.
//
// Asio registers every socket with epoll once, edge-triggered, and a readiness wait
// (async_wait) re-arms that registration with an epoll_ctl each time it starts. Its own receive
// skips the epoll_ctl but first tries a receive at once, unless the last receive drained the
// socket, which Asio 1.22 knows only at the end of the stream: either way one system call per
// wait more than the receive that brings the data. The receive here asks the system (TCP_INQ)
// what is left after it: when nothing is (no data and no end of stream), it tells the reactor
// the socket is drained, and the next wait starts without any system call, whatever arrives
// later making a new edge. An edge the reactor saw meanwhile makes it try the receive at once.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <cstddef>
#include <string>
#include <utility>

#if defined(__linux__) && defined(ASIO_HAS_EPOLL) && !defined(ASIO_HAS_IOCP) && \
    !defined(ASIO_HAS_IO_URING_AS_DEFAULT)
#define TOLVERN_REACTOR_READ 1
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/io_context.hpp>
#include <asio/recycling_allocator.hpp>
#include <cstring>
#include <new>
#endif

namespace tolvern::transport {

/// The stream's socket, which lets the receive below reach Asio's registration of it.
class StreamSocket : public asio::ip::tcp::socket {
 public:
  using asio::ip::tcp::socket::socket;
#ifdef TOLVERN_REACTOR_READ
  auto& Implementation() {
    return impl_.get_implementation();
  }
#endif
};

#ifdef TOLVERN_REACTOR_READ

/// Whether this build reads through the reactor (Linux with Asio's epoll reactor).
constexpr bool kReactorRead = true;

/// What a receive took, handed over before the receive completes (so that a read of the stream
/// made meanwhile cannot come before it): `context`, the bytes, and the most that were asked for.
using ReceiveSink = void (*)(void* context, const char* data, std::size_t size, std::size_t want);

namespace detail {

/// One receive of at most the scratch buffer's size and `*limit` bytes into the thread's
/// scratch buffer, handed to `sink` at once, then `handler(ec, drained)`: `drained` when the
/// system said nothing was left after it.
template <typename Handler>
class ReceiveOp final : public asio::detail::reactor_op {
 public:
  ReceiveOp(int fd, char* (*scratch)(), std::size_t scratchSize, const std::size_t* limit,
            ReceiveSink sink, void* context, Handler handler)
      : reactor_op(asio::error_code(), &ReceiveOp::Perform, &ReceiveOp::Complete),
        fd_(fd),
        scratch_(scratch),
        scratchSize_(scratchSize),
        limit_(limit),
        sink_(sink),
        context_(context),
        handler_(std::move(handler)) {}

 private:
  // Called by the reactor under the socket's lock, on the loop's thread, only while the socket
  // is open (the stream that started it is alive: closing or cancelling completes it without a
  // perform).
  static status Perform(reactor_op* base) {
    auto* op = static_cast<ReceiveOp*>(base);
    char* into = op->scratch_();
    const std::size_t want = std::min(op->scratchSize_, *op->limit_);
    iovec piece{into, want};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    for (;;) {
      msghdr message{};
      message.msg_iov = &piece;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(op->fd_, &message, MSG_DONTWAIT);
      if (n > 0) {
        try {
          op->sink_(op->context_, into, static_cast<std::size_t>(n), want);
        } catch (...) {
          op->ec_ = asio::error::no_memory;
          return done;
        }
        int left = 1;  // unknown: taken as more
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
          if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ)
            std::memcpy(&left, CMSG_DATA(c), sizeof left);
        }
        op->drained_ = left == 0;
        // Drained: the reactor waits for the next edge before it tries a receive again.
        return op->drained_ ? done_and_exhausted : done;
      }
      if (n == 0) {
        op->ec_ = asio::error::eof;
        return done;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
      op->ec_ = asio::error_code(errno, asio::error::get_system_category());
      return done;
    }
  }

  static void Complete(void* owner, asio::detail::operation* base, const asio::error_code&,
                       std::size_t) {
    auto* op = static_cast<ReceiveOp*>(base);
    Handler handler(std::move(op->handler_));
    const asio::error_code ec = op->ec_;
    const bool drained = op->drained_;
    op->~ReceiveOp();
    asio::recycling_allocator<ReceiveOp> memory;
    memory.deallocate(op, 1);
    if (owner) handler(ec, drained);  // otherwise destroyed with the context
  }

  int fd_;
  char* (*scratch_)();
  std::size_t scratchSize_;
  const std::size_t* limit_;
  ReceiveSink sink_;
  void* context_;
  Handler handler_;
  bool drained_ = false;
};

}  // namespace detail

using Reactor = asio::detail::reactor;

/// The reactor of `io`'s sockets.
inline Reactor& ReactorOf(asio::io_context& io) {
  return asio::use_service<Reactor>(io);
}

/// Asks the system to tell each receive on `socket` what is left after it (TCP_INQ). False
/// where it cannot: the receive below would then never find the socket drained.
inline bool TellWhatIsLeft(StreamSocket& socket) {
  const int on = 1;
  return ::setsockopt(static_cast<int>(socket.native_handle()), SOL_TCP, TCP_INQ, &on, sizeof on) ==
         0;
}

/// Starts the receive on `socket` (connected, open, of `reactor`, told to tell what is left):
/// `sink` gets the bytes when they arrive, then `handler(ec, drained)` follows from the loop;
/// `ec` tells of the end of the stream (asio::error::eof), a failed connection, or the socket
/// closed or cancelled (operation_aborted). `*limit` and `context` must outlive the receive
/// (the socket's owner: closing the socket ends the receive).
template <typename Handler>
void StartReceive(Reactor& reactor, StreamSocket& socket, char* (*scratch)(),
                  std::size_t scratchSize, const std::size_t* limit, ReceiveSink sink,
                  void* context, Handler handler) {
  auto& impl = socket.Implementation();
  // From the thread's recycled blocks, as Asio's own operations: one receive per call.
  using Op = detail::ReceiveOp<Handler>;
  asio::recycling_allocator<Op> memory;
  Op* const op = memory.allocate(1);
  try {
    new (op) Op(static_cast<int>(impl.socket_), scratch, scratchSize, limit, sink, context,
                std::move(handler));
  } catch (...) {
    memory.deallocate(op, 1);
    throw;
  }
  reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
}

#else

constexpr bool kReactorRead = false;

#endif

}  // namespace tolvern::transport
