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

void QueueMessage(std::shared_ptr<CMessage> message, const void* owner) {
  if (MessageBatch* queue = ThisThreadQueue()) queue->push_back({std::move(message), owner});
}

MessageBatch TakeQueuedMessages() {
  MessageBatch batch;
  if (Queue* state = ThisThreadState()) {
    batch.swap(state->items);
    state->items.swap(state->spare);
  }
  return batch;
}

void RecycleBatch(MessageBatch&& spent) noexcept {
  spent.clear();
  Queue* state = ThisThreadState();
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
  queue->erase(std::remove_if(queue->begin(), queue->end(),
                              [owner](const QueuedMessage& m) { return m.owner == owner; }),
               queue->end());
}

std::size_t QueuedMessageCount() noexcept {
  const MessageBatch* queue = ThisThreadQueue();
  return queue ? queue->size() : 0;
}

}  // namespace tolvern::mglobal
