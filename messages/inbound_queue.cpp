#include "messages/inbound_queue.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tolvern::mglobal {
namespace {

// The queue and a flag that outlives it: an endpoint destroyed after this thread's
// thread_local objects (one held in a static, say) finds the queue gone and does nothing.
thread_local bool queueGone = false;

struct Queue {
  MessageBatch items;
  ~Queue() { queueGone = true; }
};

MessageBatch* ThisThreadQueue() noexcept {
  if (queueGone) return nullptr;
  thread_local Queue queue;
  return &queue.items;
}

}  // namespace

void QueueMessage(std::shared_ptr<CMessage> message, const void* owner) {
  if (MessageBatch* queue = ThisThreadQueue()) queue->push_back({std::move(message), owner});
}

MessageBatch TakeQueuedMessages() {
  MessageBatch batch;
  if (MessageBatch* queue = ThisThreadQueue()) batch.swap(*queue);
  return batch;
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
