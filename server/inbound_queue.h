// The server side's inbound queue: this thread's set of received messages waiting for
// RaiseMessages, shared by every server endpoint of the thread and never absent.
//
// The messages wait with the connection that received them (its InboundSource), each
// connection's in its order, and in one list of the whole thread in arrival order. A
// RaiseMessages takes what is waiting when it starts as its batch (RaiseBatch): in arrival order
// while no connection has a backlog, otherwise from the connections in turn, one message each,
// so that no connection waits behind another's backlog. Taking the batch, each message and what
// is left over costs a constant time each: a call costs in proportion to what it raises, however
// much waits. What a call leaves (a handler's exception, its time budget) comes first for the
// next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "messages/message_wire.h"
#include "tolvern/message.h"
#include "tolvern/server_socket.h"

namespace tolvern::mglobal {

/// What the received messages of one connection that wait to be raised cost in memory (see
/// record_cost.h), and through `parent` those of its whole endpoint. A connection that finds its
/// count at its bound stops reading and asks to be told when the count is below a low-water
/// mark again.
class PendingCount {
 public:
  explicit PendingCount(std::shared_ptr<PendingCount> parent = nullptr) noexcept
      : parent_(std::move(parent)) {}
  PendingCount(const PendingCount&) = delete;
  PendingCount& operator=(const PendingCount&) = delete;

  int64_t Bytes() const noexcept { return bytes_; }
  /// How many of the counts that have this one as their parent hold anything.
  int64_t Holders() const noexcept { return holders_; }
  void Add(int64_t cost) noexcept {
    const bool held = bytes_ > 0;
    bytes_ += cost;
    if (!parent_) return;
    if (!held && bytes_ > 0) ++parent_->holders_;
    parent_->Add(cost);
  }
  /// Takes `cost` off; when that brings the count below the mark of ResumeBelow, calls its
  /// function (once) and forgets it.
  void Remove(int64_t cost) noexcept {
    const bool held = bytes_ > 0;
    bytes_ -= cost;
    if (parent_) {
      if (held && bytes_ <= 0) --parent_->holders_;
      parent_->Remove(cost);
    }
    if (resume_) MaybeResume();
  }
  /// Calls `resume` the next time the count falls below `mark` (at once when it already is).
  /// `resume` must not throw; it may be called from anywhere the count drops, so it only posts.
  void ResumeBelow(int64_t mark, std::function<void()> resume) noexcept;
  /// True while a function of ResumeBelow waits.
  bool AwaitingResume() const noexcept { return static_cast<bool>(resume_); }

 private:
  void MaybeResume() noexcept;

  std::shared_ptr<PendingCount> parent_;
  int64_t bytes_ = 0;
  int64_t holders_ = 0;
  int64_t mark_ = 0;
  std::function<void()> resume_;
};

class RaiseBatch;
struct ThreadQueue;
struct WaitingNode;

/// One connection's received messages waiting to be raised, in its order, with what a
/// RaiseMessages needs to raise them after the connection itself is gone: the endpoint to raise
/// them on, the connection's ID and count, and the close to tell once the last is raised. The
/// thread's queue holds a source while it has messages waiting.
class InboundSource : public std::enable_shared_from_this<InboundSource> {
 public:
  /// `owner` tags the source's messages for DropQueuedMessages (the endpoint's address; never
  /// dereferenced); `pending` counts what they cost while they wait (may be null).
  InboundSource(const void* owner, std::shared_ptr<PendingCount> pending) noexcept
      : owner_(owner), pending_(std::move(pending)) {}
  InboundSource(const InboundSource&) = delete;
  InboundSource& operator=(const InboundSource&) = delete;
  ~InboundSource() = default;

  /// The messages of this source waiting now.
  std::size_t Waiting() const noexcept { return count_; }
  const void* Owner() const noexcept { return owner_; }

  /// The endpoint that owns the connection: its messages are relayed through it and raised on
  /// it, whichever endpoint's RaiseMessages takes them.
  std::weak_ptr<CServerSocket> endpoint;
  /// The connection, while it lives (told when its last waiting message has been raised).
  std::weak_ptr<CClient> connection;
  /// The connection's client ID, for a close told after the connection is gone.
  detail::SharedText clientId;
  /// A close of the connection not yet told to the host because messages it sent before it
  /// still waited: SocketClientClose follows the raise of the last of them.
  bool closeToTell = false;
  int16_t closeCode = 0;
  std::string closeText;

 private:
  friend class RaiseBatch;
  friend struct ThreadQueue;

  // The list of sources the source is in while it has messages waiting (see ThreadQueue).
  InboundSource* prev_ = nullptr;
  InboundSource* next_ = nullptr;

  const void* owner_;
  std::shared_ptr<PendingCount> pending_;
  WaitingNode* head_ = nullptr;  // its oldest waiting message
  WaitingNode* tail_ = nullptr;
  std::size_t count_ = 0;
  std::shared_ptr<InboundSource> held_;  // itself, while it has messages waiting
};

/// Appends a received message to `source`'s waiting messages (and to the thread's), counted in
/// the source's pending count at `cost` until it is raised or dropped.
void QueueMessage(const std::shared_ptr<InboundSource>& source, std::shared_ptr<CMessage> message,
                  int64_t cost = 0);

/// One message a RaiseBatch took, no longer counted as waiting.
struct TakenMessage {
  std::shared_ptr<CMessage> message;
  /// The source it came from. Held by its connection or the queue: it may go once a handler has
  /// run, unless `drained` holds it.
  InboundSource* source = nullptr;
  /// The source, when this message was the last it had waiting: the taker tells what must be
  /// told once a connection's messages are all raised.
  std::shared_ptr<InboundSource> drained;
  int64_t cost = 0;
};

/// The batch of one RaiseMessages call, for as long as it lives: everything waiting on the
/// thread when it was made. A batch made while another lives (a RaiseMessages inside a handler)
/// takes only what arrived since the other was made, and from a connection only once nothing it
/// received earlier waits (a connection's messages are never raised out of its order); the
/// connections then come in turn. What a batch has not given out when it goes waits first for
/// the next.
class RaiseBatch {
 public:
  RaiseBatch() noexcept;
  ~RaiseBatch();
  RaiseBatch(const RaiseBatch&) = delete;
  RaiseBatch& operator=(const RaiseBatch&) = delete;

  /// Takes the next message of the batch into `taken`; false when the batch has none left.
  bool Next(TakenMessage& taken);

 private:
  friend struct ThreadQueue;
  ThreadQueue* queue_;             // the thread's, or null once it is gone
  uint64_t cut_ = 0;               // the batch holds what arrived before this
  InboundSource* ring_ = nullptr;  // its connections, a circle, starting at the next to take from
  RaiseBatch* outer_ = nullptr;    // the batch this one was made inside of
};

/// Drops the waiting messages that `owner`'s connections received, but not those a living
/// RaiseBatch has taken; the others stay in order. Sources left empty forget a close to tell.
void DropQueuedMessages(const void* owner) noexcept;

/// The number of messages waiting on this thread (those of living batches included).
std::size_t QueuedMessageCount() noexcept;

/// A connection with more than this many messages waiting has a backlog: while one has, every
/// batch takes from the connections in turn.
inline constexpr std::size_t kBacklog = 16;

}  // namespace tolvern::mglobal
