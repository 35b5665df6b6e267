/*
 * Keeps one queue of received messages per thread, together with the memory cost of what still
 * waits. Each entry owns a PendingShare, so its cost leaves the connection's count, and any parent
 * count, whenever the entry is destroyed. That drop can trigger a waiting resume function. Batches
 * are swapped out whole, and their storage can come back through RecycleBatch.
 */
#include "messages/inbound_queue.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tolvern::mglobal {
namespace {

// The queue and a flag that outlives it: an endpoint destroyed after this thread's
// thread_local objects (one held in a static, say) finds the queue gone and does nothing.
thread_local bool queueGone = false;

// A batch whose storage grew past this many entries (1.5 MiB) is not kept for reuse.
constexpr std::size_t kKeepCapacity = std::size_t{1} << 16;

struct Queue {
  MessageBatch items;
  MessageBatch spare;  // empty, with the storage of a batch given back
  ~Queue() { queueGone = true; }
};

// The flag is tested before the thread_local is touched, since using the queue after its
// destruction would be undefined; callers must handle null.
Queue* ThisThreadState() noexcept {
  if (queueGone) return nullptr;
  thread_local Queue queue;
  return &queue;
}

MessageBatch* ThisThreadQueue() noexcept {
  Queue* state = ThisThreadState();
  return state ? &state->items : nullptr;
}

}  // namespace

void PendingCount::Add(int64_t cost) noexcept {
  bytes_ += cost;
  if (parent_) parent_->Add(cost);
}

void PendingCount::Remove(int64_t cost) noexcept {
  bytes_ -= cost;
  // The parent is lowered first, so this count's resume function sees both totals already reduced.
  if (parent_) parent_->Remove(cost);
  MaybeResume();
}

void PendingCount::ResumeBelow(int64_t mark, std::function<void()> resume) noexcept {
  mark_ = mark;
  resume_ = std::move(resume);
  MaybeResume();
}

void PendingCount::MaybeResume() noexcept {
  if (!resume_ || bytes_ >= mark_) return;
  // Moved out and cleared before the call, so the function runs once and may itself register a new
  // one through ResumeBelow.
  const std::function<void()> resume = std::move(resume_);
  resume_ = nullptr;
  resume();
}

PendingShare::PendingShare(std::shared_ptr<PendingCount> count, int64_t cost) noexcept
    : count_(std::move(count)), cost_(cost) {
  if (count_) count_->Add(cost_);
}

PendingShare::PendingShare(PendingShare&& other) noexcept
    : count_(std::move(other.count_)), cost_(other.cost_) {
  other.count_ = nullptr;
}

PendingShare& PendingShare::operator=(PendingShare&& other) noexcept {
  if (this != &other) {
    Release();
    count_ = std::move(other.count_);
    cost_ = other.cost_;
    other.count_ = nullptr;
  }
  return *this;
}

void PendingShare::Release() noexcept {
  if (!count_) return;
  // The local pointer keeps the count alive while a resume function runs, and clearing the member
  // first makes a repeated Release do nothing.
  const std::shared_ptr<PendingCount> count = std::move(count_);
  count_ = nullptr;
  count->Remove(cost_);
}

void QueueMessage(std::shared_ptr<CMessage> message, const void* owner,
                  std::shared_ptr<PendingCount> pending, int64_t cost) {
  // Once the thread's queue is gone the message is dropped and its cost is never added.
  if (MessageBatch* queue = ThisThreadQueue())
    queue->push_back({std::move(message), owner, PendingShare(std::move(pending), cost)});
}

MessageBatch TakeQueuedMessages() {
  MessageBatch batch;
  if (Queue* state = ThisThreadState()) {
    batch.swap(state->items);
    // The queue continues in the spare's storage, leaving the spare without any until a batch is
    // recycled.
    state->items.swap(state->spare);
  }
  return batch;
}

void RecycleBatch(MessageBatch&& spent) noexcept {
  spent.clear();
  Queue* state = ThisThreadState();
  // Only storage larger than the present spare is worth swapping in; anything else is freed by its
  // owner.
  if (!state || spent.capacity() > kKeepCapacity || spent.capacity() <= state->spare.capacity())
    return;
  state->spare.swap(spent);
}

void RequeueAtFront(MessageBatch&& undispatched) {
  MessageBatch* queue = ThisThreadQueue();
  if (!queue || undispatched.empty()) return;
  if (queue->empty()) {
    queue->swap(undispatched);
    return;
  }
  queue->insert(queue->begin(), std::make_move_iterator(undispatched.begin()),
                std::make_move_iterator(undispatched.end()));
  undispatched.clear();
}

void DropQueuedMessages(const void* owner) noexcept {
  MessageBatch* queue = ThisThreadQueue();
  if (!queue) return;
  // Removing entries destroys or overwrites their shares, which takes their costs off the counts.
  queue->erase(std::remove_if(queue->begin(), queue->end(),
                              [owner](const QueuedMessage& m) { return m.owner == owner; }),
               queue->end());
}

std::size_t QueuedMessageCount() noexcept {
  const MessageBatch* queue = ThisThreadQueue();
  return queue ? queue->size() : 0;
}

}  // namespace tolvern::mglobal
