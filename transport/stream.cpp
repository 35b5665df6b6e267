// Asio tells when the socket is readable or writable; the reads and writes themselves are
// non-blocking, into one scratch buffer per thread, so an idle connection holds no buffer at all.
#include "transport/stream.h"

#include <algorithm>
#include <array>
#include <asio/post.hpp>
#include <utility>
#include <vector>

#include "transport/asio_errors.h"
#include "transport/drain.h"
#include "transport/scope_exit.h"

namespace tolvern::transport {

namespace {

using tcp = asio::ip::tcp;

constexpr std::size_t kScratchSize = 256 << 10;  // one receive system call at most
constexpr std::size_t kMaxPieces = 64;           // pieces handed to one gathered write
// Writes that wait for more (SendCoalescing) wait no longer once this much is queued: that fills
// a system call well, and waiting would only hold the bytes.
constexpr int64_t kCoalesceAtMost = 64 << 10;

/// The thread's receive buffer: every stream of the thread reads into it, then keeps only what
/// arrived. Made on first use so threads that never read do not pay for it.
char* Scratch() {
  thread_local std::unique_ptr<char[]> buffer(new char[kScratchSize]);
  return buffer.get();
}

/// The pieces of one gathered write, as the buffer sequence Asio's write_some takes.
struct Gathered {
  std::array<asio::const_buffer, kMaxPieces> pieces;
  std::size_t count = 0;
  const asio::const_buffer* begin() const { return pieces.data(); }
  const asio::const_buffer* end() const { return pieces.data() + count; }
};

}  // namespace

int32_t SendFrom(tcp::socket& socket, SendQueue& queue, int64_t& sent) {
  while (!queue.Empty()) {
    Gathered gathered;
    std::size_t offered = 0;
    queue.Gather(static_cast<int>(kMaxPieces), [&](const char* data, std::size_t size) {
      gathered.pieces[gathered.count++] = asio::const_buffer(data, size);
      offered += size;
    });
    asio::error_code ec;
    const std::size_t n = socket.write_some(gathered, ec);
    if (ec) {
      if (ec == asio::error::interrupted) continue;
      return WouldBlock(ec) ? wsa::kWouldBlock : CodeOf(ec);
    }
    queue.Consume(n);
    sent += static_cast<int64_t>(n);
    if (n < offered) return wsa::kWouldBlock;  // the system is full
  }
  return 0;
}

Stream::Stream(std::shared_ptr<LoopCore> core, StreamOwner& owner)
    : core_(std::move(core)), owner_(owner), socket_(core_->io) {}

Stream::~Stream() {
  Close(false, 0);
}

void Stream::Connected() {
  connected_ = true;
  asio::error_code ec;
  socket_.non_blocking(true, ec);  // fails only for a socket that is gone: the next read tells
}

// ---- Receiving ----

void Stream::StartReading() {
  if (readArmed_ || !connected_ || ended_ || handshaking_) return;
  if (tls_ && tls_->HasPending()) {
    // What the session read ahead is not the socket's to tell of: it is taken from the loop.
    readArmed_ = true;
    asio::post(core_->io, [this, token = std::weak_ptr<char>(life_), gen = gen_] {
      if (token.expired() || gen != gen_) return;
      readArmed_ = false;
      OnReadable();
    });
    return;
  }
#ifdef TOLVERN_REACTOR_READ
  if (!tls_ && !std::exchange(leftAsked_, true)) toldLeft_ = TellWhatIsLeft(socket_);
  if (!tls_ && toldLeft_) {
    // Plain TCP: the wait is the receive itself, which re-arms nothing (see reactor_read.h).
    if (reactor_ == nullptr) reactor_ = &ReactorOf(core_->io);
    readArmed_ = true;
    StartReceive(*reactor_, socket_, &Scratch, kScratchSize, &readLimit_, &Stream::Arrived, this,
                 [this, token = std::weak_ptr<char>(life_), gen = gen_](const asio::error_code& ec,
                                                                        bool /*drained*/) {
                   if (token.expired() || gen != gen_) return;
                   readArmed_ = false;
                   if (ec != asio::error::operation_aborted) OnReceived(ec);
                 });
    return;
  }
#endif
  AwaitReady(tcp::socket::wait_read, &Stream::readArmed_, &Stream::OnReadable);
}

std::size_t Stream::ReceiveSome(char* data, std::size_t size, asio::error_code& ec) {
  if (tls_) return tls_->Read(data, size, ec);
  return socket_.read_some(asio::buffer(data, size), ec);
}

// ---- TLS ----

void Stream::StartTls(std::unique_ptr<TlsSession> session, std::chrono::milliseconds limit) {
  tls_ = std::move(session);
  handshaking_ = true;
  handshakeTimer_ = std::make_unique<asio::steady_timer>(core_->io, limit);
  handshakeTimer_->async_wait(
      [this, token = std::weak_ptr<char>(life_), gen = gen_, limit](const asio::error_code& ec) {
        if (token.expired() || gen != gen_ || ec || !handshaking_) return;
        tls_->Fail("TLS handshake not done within " + std::to_string(limit.count()) + " ms");
        EndHandshake();
        owner_.StreamHandshaken(errc::kTlsFailed);
      });
  // The first step runs from the loop too: no outcome is told from inside the caller.
  asio::post(core_->io, [this, token = std::weak_ptr<char>(life_), gen = gen_] {
    if (!token.expired() && gen == gen_) StepHandshake();
  });
}

void Stream::StepHandshake() {
  if (!handshaking_) return;
  switch (tls_->Handshake()) {
    case TlsStep::kWantRead:
      AwaitReady(tcp::socket::wait_read, &Stream::readArmed_, &Stream::StepHandshake);
      return;
    case TlsStep::kWantWrite:
      AwaitReady(tcp::socket::wait_write, &Stream::writeArmed_, &Stream::StepHandshake);
      return;
    case TlsStep::kDone:
      EndHandshake();
      owner_.StreamHandshaken(0);
      return;
    case TlsStep::kFailed:
      EndHandshake();
      owner_.StreamHandshaken(errc::kTlsFailed);
      return;
  }
}

void Stream::EndHandshake() noexcept {
  handshaking_ = false;
  handshakeTimer_.reset();  // its wait ends as cancelled
}

void Stream::AwaitReady(tcp::socket::wait_type what, bool Stream::*armed, void (Stream::*then)()) {
  this->*armed = true;
  socket_.async_wait(what, [this, token = std::weak_ptr<char>(life_), gen = gen_, armed,
                            then](const asio::error_code& ec) {
    if (token.expired() || gen != gen_) return;
    this->*armed = false;
    if (!ec) return (this->*then)();
    // Winsock can report the failure of the connection (a reset) through the wait itself,
    // where POSIX reports the socket ready and the next call fails.
    if (ec != asio::error::operation_aborted) owner_.StreamLost(CodeOf(ec), true);
  });
}

/// One receive per readiness: it takes the usual small arrival whole and tells data from the end
/// of the stream. The next wait starts once the owner has taken it (Take resumes).
void Stream::OnReadable() {
  const std::size_t want = std::min(kScratchSize, readLimit_);
  asio::error_code ec;
  std::size_t n = 0;
  do {
    n = ReceiveSome(Scratch(), want, ec);
  } while (ec == asio::error::interrupted);
  if (!ec) {
    bytesReceived_ += static_cast<int64_t>(n);
    kernelMayHoldMore_ = n == want;
    // More is likely waiting: room for the whole read now, not regrown as Take drains it.
    if (kernelMayHoldMore_ && inbox_.empty()) inbox_.reserve(readLimit_);
    inbox_.append(Scratch(), n);
    ScopeExit resume([this, token = std::weak_ptr<char>(life_)] {
      if (!token.expired() && inbox_.empty()) ScheduleArm();
    });
    owner_.StreamReceived();
    return;
  }
  if (WouldBlock(ec)) {
    StartReading();
    return;
  }
  if (ec == asio::error::eof) {
    ended_ = true;
    owner_.StreamEnded(true);
    return;
  }
  owner_.StreamLost(CodeOf(ec), true);
}

void Stream::Arrived(void* self, const char* data, std::size_t size, std::size_t want) {
  Stream& stream = *static_cast<Stream*>(self);
  stream.bytesReceived_ += static_cast<int64_t>(size);
  // As OnReadable: a read that filled its room is likely followed by more.
  stream.kernelMayHoldMore_ = size == want;
  if (stream.kernelMayHoldMore_ && stream.inbox_.empty()) stream.inbox_.reserve(stream.readLimit_);
  stream.inbox_.append(data, size);
}

void Stream::OnReceived(const asio::error_code& ec) {
  if (!ec) {
    // A Take since the receive may have had its bytes already: then the wait starts again.
    if (inbox_.empty()) return ScheduleArm();
    ScopeExit resume([this, token = std::weak_ptr<char>(life_)] {
      if (!token.expired() && inbox_.empty()) ScheduleArm();
    });
    owner_.StreamReceived();
    return;
  }
  if (ec == asio::error::eof) {
    ended_ = true;
    owner_.StreamEnded(true);
    return;
  }
  owner_.StreamLost(CodeOf(ec), true);
}

void Stream::Take(std::string& into, bool resume) {
  into = std::move(inbox_);
  inbox_ = std::string();
  const bool kernelMayHoldMore = std::exchange(kernelMayHoldMore_, false);
  if (!connected_ || ended_ || handshaking_) return;
  if (into.empty() || kernelMayHoldMore) ReadMore(into);
  if (connected_ && resume) ScheduleArm();
}

/// Appends what the system holds to `into`, up to the read limit.
void Stream::ReadMore(std::string& into) {
  while (into.size() < readLimit_) {
    const std::size_t want = std::min(kScratchSize, readLimit_ - into.size());
    asio::error_code ec;
    const std::size_t n = ReceiveSome(Scratch(), want, ec);
    if (!ec) {
      bytesReceived_ += static_cast<int64_t>(n);
      into.append(Scratch(), n);
      if (n < want) return;  // the system is empty for now
      continue;
    }
    if (ec == asio::error::interrupted) continue;
    if (WouldBlock(ec)) return;
    if (ec == asio::error::eof) {
      ended_ = true;
      owner_.StreamEnded(false);
    } else {
      owner_.StreamLost(CodeOf(ec), false);
    }
    return;
  }
}

bool Stream::TakeWhatArrived() {
  while (inbox_.size() < readLimit_) {
    asio::error_code ec;
    const std::size_t n =
        ReceiveSome(Scratch(), std::min(kScratchSize, readLimit_ - inbox_.size()), ec);
    if (!ec) {
      bytesReceived_ += static_cast<int64_t>(n);
      inbox_.append(Scratch(), n);
    } else if (ec == asio::error::interrupted) {
      continue;
    } else {
      break;  // nothing more now, the end of the stream, or the error
    }
  }
  return !inbox_.empty();
}

// ---- Sending ----

int32_t Stream::WriteNow(const std::string_view* parts, std::size_t count) {
  if (tls_) return wsa::kNotSupported;
  std::vector<asio::const_buffer> rest;
  for (std::size_t i = 0; i < count; ++i) {
    if (!parts[i].empty()) rest.emplace_back(parts[i].data(), parts[i].size());
  }
  std::size_t first = 0;
  while (first < rest.size()) {
    asio::error_code ec;
    std::size_t n =
        socket_.write_some(std::vector<asio::const_buffer>(
                               rest.begin() + static_cast<std::ptrdiff_t>(first), rest.end()),
                           ec);
    if (ec == asio::error::interrupted) continue;
    if (WouldBlock(ec)) {
      socket_.wait(tcp::socket::wait_write, ec);  // the socket does not wait by itself
      if (ec && ec != asio::error::interrupted) return CodeOf(ec);
      continue;
    }
    if (ec) return CodeOf(ec);
    bytesSent_ += static_cast<int64_t>(n);
    while (first < rest.size() && n >= rest[first].size()) n -= rest[first++].size();
    if (first < rest.size()) rest[first] += n;
  }
  return 0;
}

void Stream::Queue(const std::string_view* parts, std::size_t count, std::size_t total) {
  queue_.Append(parts, count, total);
  ScheduleFlush(true);
}

void Stream::QueueShared(const std::shared_ptr<const std::string>& frame, std::size_t offset,
                         std::size_t length, bool run) {
  queue_.AppendShared(frame, offset, length, run);
  ScheduleFlush(false);
}

int32_t Stream::SendQueued() {
  if (tls_) return tls_->Send(queue_, bytesSent_);
  return SendFrom(socket_, queue_, bytesSent_);
}

// ---- The end of a turn ----
//
// Writes go out, and the wait for more data starts, once the handler running now has returned:
// the EventLoop does both before it takes its next event (AtTurnEnd), so a reply leaves before
// anything else is looked at; the finish listed with the loop does what is left when the loop
// is run some other way, and tells the owner the queue has gone. Slices of a fan-out (shared
// frames) are listed apart from replies and direct writes: the loop hands them over for a
// bounded stretch per turn, so the events behind a broadcast to thousands are not held up,
// while a reply listed meanwhile still leaves at the end of its own turn (with whatever its
// connection owed before it, in order).

void Stream::ScheduleFlush(bool urgent) {
  if (writeArmed_) return;
  if (coalesce_.count() > 0 && queue_.Bytes() < kCoalesceAtMost) {
    // The writes wait for more, at most the delay from the first of them (or go with the
    // hand-over listed for this turn's end already).
    if (coalescePending_ || (flushWanted_ && listedForTurnEnd_)) return;
    coalescePending_ = true;
    CoalesceUntil(*core_, {this, std::weak_ptr<char>(life_), gen_,
                           std::chrono::steady_clock::now() + coalesce_});
    return;
  }
  coalescePending_ = false;  // handed over with this turn's end; the waiting entry does nothing
  flushWanted_ = true;
  ScheduleTurnEnd(urgent ? Listing::kUrgent : Listing::kFanOut);
}

void Stream::CoalescedDue(uint64_t ticket) {
  if (ticket != gen_ || !coalescePending_) return;
  coalescePending_ = false;
  if (!connected_ || writeArmed_ || queue_.Empty()) return;  // a wait for room sends them
  // Handed over in the loop's share of such work: the connections whose time came together do
  // not hold up the loop's other events (the host's next send), and what those events queue
  // meanwhile goes with them.
  flushWanted_ = true;
  ScheduleTurnEnd(Listing::kCoalesced);
}

void Stream::ScheduleArm() {
  if (readArmed_ || armWanted_) return;
  armWanted_ = true;
  ScheduleTurnEnd(Listing::kUrgent);
}

namespace {

/// Appends `entry` to `list`, whose first `done` entries are done. A loop run only through Asio
/// never empties the lists: they are kept to the live streams.
void ListForTurnEnd(std::vector<LoopCore::TurnEndEntry>& list, std::size_t& done,
                    std::size_t& pruneAt, const LoopCore::TurnEndEntry& entry) {
  if (list.size() >= pruneAt) {
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(done));
    done = 0;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const LoopCore::TurnEndEntry& e) { return e.alive.expired(); }),
               list.end());
    pruneAt = std::max<std::size_t>(64, list.size() * 2);
  }
  list.push_back(entry);
}

}  // namespace

void Stream::ScheduleTurnEnd(Listing listing) {
  const bool urgent = listing == Listing::kUrgent;
  // A connection waiting for the loop's share of coalesced hand-overs whose writes pass 64 KiB
  // is listed with the fan-out's slices as well: those bytes wait no longer.
  const bool list = urgent
                        ? !listedUrgent_
                        : !listedForTurnEnd_ || (listing == Listing::kFanOut && listedCoalesced_ &&
                                                 !listedUrgent_ && !listedFanOut_);
  if (list) {
    if (!listedForTurnEnd_) ++listing_;  // a new listing; an earlier one is done or stale
    listedForTurnEnd_ = true;
    listedUrgent_ = listedUrgent_ || urgent;
    listedFanOut_ = listedFanOut_ || listing == Listing::kFanOut;
    listedCoalesced_ = listedCoalesced_ || listing == Listing::kCoalesced;
    const LoopCore::TurnEndEntry entry{this, std::weak_ptr<char>(life_), listing_};
    switch (listing) {
      case Listing::kUrgent: {
        std::size_t none = 0;
        ListForTurnEnd(core_->turnEndUrgent, none, core_->pruneUrgentAt, entry);
        break;
      }
      case Listing::kFanOut:
        ListForTurnEnd(core_->turnEnd, core_->turnEndNext, core_->pruneTurnEndAt, entry);
        break;
      case Listing::kCoalesced:
        ListForTurnEnd(core_->turnEndCoalesced, core_->coalescedNext, core_->pruneCoalescedAt,
                       entry);
        break;
    }
  }
  if (listedCoalesced_ && core_->endTurns != 0) {
    // The loop ends its turns (an EventLoop runs it): the hand-over lists the finish.
    finishAfterHandOver_ = true;
    return;
  }
  if (turnEndPosted_) return;
  turnEndPosted_ = true;
  FinishAfterTurn(*core_, {this, std::weak_ptr<char>(life_), gen_});
}

void Stream::FinishTurn(uint64_t ticket) {
  if (ticket != gen_) return;
  turnEndPosted_ = false;
  StartWaitingToRead();
  if (flushWanted_ && listedForTurnEnd_ && listedCoalesced_ && core_->endTurns != 0) {
    // Waiting for the loop's share of hand-overs, which its turns make: the finish follows
    // that hand-over instead of sending ahead of the connections listed before.
    finishAfterHandOver_ = true;
    return;
  }
  if (flushWanted_) {
    flushWanted_ = false;
    // Writes queued since the turn's end wait for more; Send follows once they have gone.
    if (!coalescePending_) Flush();
  }
}

void Stream::AtTurnEnd(uint64_t ticket) {
  if (ticket != listing_ || !listedForTurnEnd_) return;  // done through the other list
  listedForTurnEnd_ = listedUrgent_ = listedFanOut_ = listedCoalesced_ = false;
  if (!connected_) return;
  if (flushWanted_ && !writeArmed_ && earlyResult_ == 0) earlyResult_ = SendQueued();
  StartWaitingToRead();
  if (std::exchange(finishAfterHandOver_, false) && !turnEndPosted_) {
    turnEndPosted_ = true;
    FinishAfterTurn(*core_, {this, std::weak_ptr<char>(life_), gen_});
  }
}

void Stream::StartWaitingToRead() {
  if (!armWanted_) return;
  armWanted_ = false;
  StartReading();
}

void Stream::Flush() {
  // What AtTurnEnd found stands: a full system buffer or a failed connection.
  const int32_t early = std::exchange(earlyResult_, 0);
  const int32_t error = early != 0 ? early : SendQueued();
  if (error == wsa::kWouldBlock) {
    AwaitReady(tcp::socket::wait_write, &Stream::writeArmed_, &Stream::Flush);
    return;
  }
  if (error != 0) {
    owner_.StreamLost(error, true);
    return;
  }
  owner_.StreamSent();
}

// ---- Closing ----

void Stream::HandOff(std::chrono::milliseconds limit) noexcept {
  if (!connected_ || handshaking_) return;  // nothing was sent yet
  const int32_t error = queue_.Empty() ? 0 : SendQueued();
  if (limit.count() <= 0 || (error != 0 && error != wsa::kWouldBlock)) return;
  try {
    asio::error_code ec;
    socket_.cancel(ec);  // the stream's waits end; the drain makes its own
    // With nothing left to send the peer reads the end of stream now, without the loop (over
    // TLS the drain sends the close notification first).
    if (queue_.Empty() && !tls_) socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) StartDrain(*core_, std::move(socket_), std::move(queue_), limit, std::move(tls_));
  } catch (...) {
    // No memory for the drain: close as with a limit of 0.
  }
}

void Stream::Close(bool abortive, int32_t lingerSeconds) noexcept {
  asio::error_code ec;
  if (socket_.is_open()) {
    if (abortive || lingerSeconds > 0) {
      socket_.set_option(tcp::socket::linger(true, abortive ? 0 : lingerSeconds), ec);
    }
    socket_.close(ec);
  }
  ++gen_;
  connected_ = ended_ = false;
  readArmed_ = writeArmed_ = false;
  flushWanted_ = armWanted_ = turnEndPosted_ = coalescePending_ = false;
  listedFanOut_ = listedCoalesced_ = finishAfterHandOver_ = false;
  earlyResult_ = 0;
  kernelMayHoldMore_ = false;
#ifdef TOLVERN_REACTOR_READ
  leftAsked_ = toldLeft_ = false;
#endif
  queue_.Clear();
  tls_.reset();
  handshakeTimer_.reset();
  handshaking_ = false;
}

}  // namespace tolvern::transport
