// The server side's inbound queue: this thread's received messages, in arrival order, waiting
// for RaiseMessages. One queue per thread, shared by every server endpoint of the thread; it is
// never absent. Each entry remembers which endpoint's connection received it, so an endpoint
// that listens anew, closes or goes away drops only its own messages.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "tolvern/message.h"

namespace tolvern::mglobal {

/// A received message and the endpoint whose connection received it (an opaque tag, e.g. the
/// endpoint's address; never dereferenced).
struct QueuedMessage {
  std::shared_ptr<CMessage> message;
  const void* owner = nullptr;
};

using MessageBatch = std::vector<QueuedMessage>;

/// Appends a received message at the end of this thread's queue.
void QueueMessage(std::shared_ptr<CMessage> message, const void* owner);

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
