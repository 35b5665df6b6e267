// The server side's inbound queue: this thread's received messages, in arrival order, waiting
// for RaiseMessages. One queue per thread, shared by every server endpoint of the thread; it is
// never absent. Each entry remembers which endpoint's connection received it, so an endpoint
// that listens anew, closes or goes away drops only its own messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "tolvern/message.h"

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
  void Add(int64_t cost) noexcept;
  /// Takes `cost` off; when that brings the count below the mark of ResumeBelow, calls its
  /// function (once) and forgets it.
  void Remove(int64_t cost) noexcept;
  /// Calls `resume` the next time the count falls below `mark` (at once when it already is).
  /// `resume` must not throw; it may be called from anywhere the count drops, so it only posts.
  void ResumeBelow(int64_t mark, std::function<void()> resume) noexcept;
  /// True while a function of ResumeBelow waits.
  bool AwaitingResume() const noexcept { return static_cast<bool>(resume_); }

 private:
  void MaybeResume() noexcept;

  std::shared_ptr<PendingCount> parent_;
  int64_t bytes_ = 0;
  int64_t mark_ = 0;
  std::function<void()> resume_;
};

/// One message's part of a PendingCount: added when made, taken off when released or destroyed.
class PendingShare {
 public:
  PendingShare() noexcept = default;
  PendingShare(std::shared_ptr<PendingCount> count, int64_t cost) noexcept;
  PendingShare(PendingShare&& other) noexcept;
  PendingShare& operator=(PendingShare&& other) noexcept;
  PendingShare(const PendingShare&) = delete;
  PendingShare& operator=(const PendingShare&) = delete;
  ~PendingShare() { Release(); }

  void Release() noexcept;
  int64_t Cost() const noexcept { return count_ ? cost_ : 0; }

 private:
  std::shared_ptr<PendingCount> count_;
  int64_t cost_ = 0;
};

/// A received message, the endpoint whose connection received it (an opaque tag, e.g. the
/// endpoint's address; never dereferenced), and its part of that connection's pending count.
struct QueuedMessage {
  std::shared_ptr<CMessage> message;
  const void* owner = nullptr;
  PendingShare pending;
};

using MessageBatch = std::vector<QueuedMessage>;

/// Appends a received message at the end of this thread's queue, counted in `pending` at `cost`
/// until it is raised or dropped.
void QueueMessage(std::shared_ptr<CMessage> message, const void* owner,
                  std::shared_ptr<PendingCount> pending = nullptr, int64_t cost = 0);

/// Takes the whole queue out as the batch to raise; the queue is empty afterwards.
MessageBatch TakeQueuedMessages();

/// Gives the storage of a batch that has been dispatched back to the queue, so that taking the
/// queue on every turn of a host's loop allocates nothing. Whatever the batch still holds goes.
void RecycleBatch(MessageBatch&& spent) noexcept;

/// Puts messages that were taken but not dispatched back at the front of the queue, in their
/// order and ahead of anything that arrived meanwhile.
void RequeueAtFront(MessageBatch&& undispatched);

/// Drops the queued messages that `owner`'s connections received; the others stay in order.
void DropQueuedMessages(const void* owner) noexcept;

/// The number of messages waiting on this thread.
std::size_t QueuedMessageCount() noexcept;

}  // namespace tolvern::mglobal
