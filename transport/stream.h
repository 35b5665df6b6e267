// A connected TCP stream of the socket component: its socket, what arrived and is not read yet,
// and the bytes it still owes the peer (its write queue), which leave at the end of the loop
// turn in as few system calls as they can.
#pragma once

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "transport/loop_core.h"
#include "transport/platform.h"
#include "transport/reactor_read.h"
#include "transport/send_queue.h"
#include "transport/socketx.h"
#include "transport/tls_session.h"

namespace tolvern::transport {

/// What a Stream tells the instance that owns it. Each call is the last thing the stream does
/// at that point: the owner may close the stream, or be released, inside it.
class StreamOwner {
 public:
  /// Data arrived (from the loop); Take gives it.
  virtual void StreamReceived() = 0;
  /// Everything queued has been handed to the system (from the loop).
  virtual void StreamSent() = 0;
  /// The connection ended under the stream: 0 the peer closed in order, otherwise the Windows
  /// Sockets number. `inLoop` is false when a call of the owner found it (Take, SendQueued), so
  /// no event may be raised from inside that call.
  virtual void StreamLost(int32_t code, bool inLoop) = 0;
  /// The peer's end of stream: everything before it has been taken or waits to be. The stream
  /// reads nothing more and stays connected for writing. `inLoop` as for StreamLost.
  virtual void StreamEnded(bool inLoop) = 0;
  /// The TLS handshake ended (from the loop): 0 done, otherwise errc::kTlsFailed, the session's
  /// FailureReason telling why. After a failure the owner closes the stream.
  virtual void StreamHandshaken(int32_t code) = 0;

 protected:
  ~StreamOwner() = default;
};

class Stream final : private TurnEndWork {
 public:
  Stream(std::shared_ptr<LoopCore> core, StreamOwner& owner);
  virtual ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  /// The socket, for opening and connecting it (an open socket that is not connected yet).
  asio::ip::tcp::socket& Socket() { return socket_; }
  bool IsOpen() const { return socket_.is_open(); }
  platform::SocketHandle Handle() {
    return static_cast<platform::SocketHandle>(socket_.native_handle());
  }

  /// The socket is connected: reads and writes never wait from here on.
  void Connected();
  bool IsConnected() const { return connected_; }
  /// Starts waiting for data (once): StreamReceived follows when some arrives.
  void StartReading();
  /// The most bytes one Take gives.
  void ReadLimit(std::size_t bytes) { readLimit_ = bytes; }

  /// From here on the connected socket carries TLS through `session`: the handshake runs from
  /// the loop, for at most `limit`, and StreamHandshaken tells how it ended. Reads and writes go
  /// through the session, and StartReading is for after the handshake.
  void StartTls(std::unique_ptr<TlsSession> session, std::chrono::milliseconds limit);
  bool Handshaking() const { return handshaking_; }
  /// The connection's TLS session; nullptr on plain TCP.
  TlsSession* Tls() const { return tls_.get(); }

  /// Makes `into` what arrived since the last Take, reading what the system holds when that is
  /// nothing or more is likely waiting, up to the read limit; never waits. With `resume` the
  /// wait for more data starts at the end of the turn.
  void Take(std::string& into, bool resume);
  /// Moves what the system holds into the stream's arrivals without waiting, up to the read
  /// limit. True when it then holds any (a last Take before the owner tells of the close).
  bool TakeWhatArrived();
  /// Forgets what arrived and was not taken.
  void ForgetArrived() { inbox_ = std::string(); }

  /// Sends the `count` texts at `parts` before returning (a blocking instance): 0, or the
  /// failure's number (10045 with TLS, which blocking instances do not speak).
  int32_t WriteNow(const std::string_view* parts, std::size_t count);
  /// Queues the texts (copied) for the end of the turn.
  void Queue(const std::string_view* parts, std::size_t count, std::size_t total);
  /// Queues bytes [offset, offset + length) of `frame` by reference for the end of the turn
  /// (`run`: see SendQueue::AppendShared).
  void QueueShared(const std::shared_ptr<const std::string>& frame, std::size_t offset,
                   std::size_t length, bool run = false);
  /// Hands the system what it takes now: 0 when the queue is empty, wsa::kWouldBlock when the
  /// system took all it could, or the number of the failure.
  int32_t SendQueued();
  /// Bytes queued and not yet handed to the system.
  int64_t Queued() const { return queue_.Bytes(); }
  /// Counts the memory of the queue into `memory` (SocketX::CountQueuedMemory); what HandOff
  /// gives a drain leaves the count.
  void CountQueuedMemory(std::shared_ptr<QueueMemory> memory) {
    queue_.CountInto(std::move(memory));
  }
  /// How long queued writes may wait for more before they are handed over (0: at the end of the
  /// turn they were queued in). Applies from the next write that finds the queue empty.
  void SendCoalescing(std::chrono::microseconds delay) { coalesce_ = delay; }

  /// Hands the connected socket and its queue to a drain on the loop that sends the rest for at
  /// most `limit` (see SocketX::Disconnect); with `limit` 0, or when sending already failed,
  /// nothing is handed over. The stream is closed afterwards either way (Close follows).
  void HandOff(std::chrono::milliseconds limit) noexcept;
  /// Gives the socket back at once and forgets what is queued: abortively (the peer sees a
  /// reset) or, with `lingerSeconds` > 0, letting the close wait that long for unsent data.
  /// What arrived and was not taken stays. Completions of work started before do nothing.
  void Close(bool abortive, int32_t lingerSeconds) noexcept;

  int64_t BytesReceived() const { return bytesReceived_; }
  int64_t BytesSent() const { return bytesSent_; }

 private:
  void AtTurnEnd(uint64_t ticket) override;
  void FinishTurn(uint64_t ticket) override;
  void CoalescedDue(uint64_t ticket) override;
  void AwaitReady(asio::ip::tcp::socket::wait_type what, bool Stream::*armed,
                  void (Stream::*then)());
  void OnReadable();
  /// The bytes a receive of at most `want` took, added to the arrivals as it takes them.
  static void Arrived(void* self, const char* data, std::size_t size, std::size_t want);
  /// A receive ended: it added to the arrivals, or `ec` tells how it failed.
  void OnReceived(const asio::error_code& ec);
  void ReadMore(std::string& into);
  /// A non-blocking receive, through the TLS session when there is one.
  std::size_t ReceiveSome(char* data, std::size_t size, asio::error_code& ec);
  void StepHandshake();
  void EndHandshake() noexcept;
  /// `urgent`: a reply or direct write, handed over at the end of this turn; otherwise a slice
  /// of a fan-out, handed over within the loop's bounded stretch of such work.
  void ScheduleFlush(bool urgent);
  void ScheduleArm();
  /// Which of the loop's turn-end lists an entry goes in (LoopCore::turnEndUrgent, turnEnd,
  /// turnEndCoalesced).
  enum class Listing { kUrgent, kFanOut, kCoalesced };
  void ScheduleTurnEnd(Listing listing);
  void StartWaitingToRead();
  void Flush();

  std::shared_ptr<LoopCore> core_;  // first: the io_context outlives the socket
  StreamOwner& owner_;
  StreamSocket socket_;
#ifdef TOLVERN_REACTOR_READ
  Reactor* reactor_ = nullptr;  // of socket_, found on the first receive
  bool leftAsked_ = false;      // TCP_INQ asked for on this connection
  bool toldLeft_ = false;       // and granted: receives go through the reactor
#endif
  std::shared_ptr<char> life_ = std::make_shared<char>(0);  // expires with the stream
  uint64_t gen_ = 0;  // bumped by Close: completions of older work do nothing

  std::size_t readLimit_ = kDefaultMaxReadSize;
  bool connected_ = false;
  bool ended_ = false;  // the peer's end of stream was read
  bool readArmed_ = false;
  bool writeArmed_ = false;
  bool kernelMayHoldMore_ = false;
  bool flushWanted_ = false;               // writes queued that the turn's end hands to the system
  bool armWanted_ = false;                 // the turn's end starts the wait for more data
  bool turnEndPosted_ = false;             // listed in core_->toFinish
  bool listedForTurnEnd_ = false;          // in one of core_'s turn-end lists under listing_
  bool listedUrgent_ = false;              // in core_->turnEndUrgent under listing_
  bool listedFanOut_ = false;              // in core_->turnEnd under listing_
  bool listedCoalesced_ = false;           // in core_->turnEndCoalesced under listing_
  bool finishAfterHandOver_ = false;       // the finish waits for that hand-over
  uint64_t listing_ = 0;                   // the ticket of the stream's turn-end entries
  int32_t earlyResult_ = 0;                // what AtTurnEnd's send found, for Flush
  std::chrono::microseconds coalesce_{0};  // SendCoalescing
  bool coalescePending_ = false;           // listed in core_->coalesced under gen_

  std::string inbox_;                // taken by the readiness receive, not yet by Take
  SendQueue queue_;                  // unsent bytes
  std::unique_ptr<TlsSession> tls_;  // released before the socket
  std::unique_ptr<asio::steady_timer> handshakeTimer_;  // while handshaking_
  bool handshaking_ = false;
  int64_t bytesReceived_ = 0;
  int64_t bytesSent_ = 0;
};

/// Hands queued bytes to the system on `socket`, many pieces per call, until the queue is empty
/// (0), the system takes no more (wsa::kWouldBlock) or the connection fails (its number). Never
/// waits. Adds what the system took to `sent`.
int32_t SendFrom(asio::ip::tcp::socket& socket, SendQueue& queue, int64_t& sent);

}  // namespace tolvern::transport
