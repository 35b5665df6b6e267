// A loop's queue for what the other loops of its group hand it: any thread pushes, the loop's
// own thread takes. Lock-free (a push is one compare-and-swap), with one wake-up of the loop per
// batch: the push that finds the loop not yet woken posts the wake-up through the loop's handle,
// the others only push, and the loop takes everything queued at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tolvern/event_loop.h"
#include "transport/handed_socket.h"

namespace tolvern::transport {
struct LoopCore;
}

namespace tolvern::loops {

/// One thing a loop hands another.
struct Item {
  enum class Kind : uint8_t {
    kBroadcast,   ///< `text` under `messageId` for every client (`client`: the sender, or "")
    kMessage,     ///< `text` under `messageId` for the client `client`
    kJoined,      ///< the sender's client `client` was registered
    kLeft,        ///< the sender's client `client` has gone
    kMemberUp,    ///< the loop `from` joined the group: its `inbox` and `core`
    kMemberDown,  ///< the loop `from` left the group
    kGateway,     ///< the loop `from` reaches other hubs (`flag`) or no longer does
    kConnection,  ///< a connection for this loop, accepted by the loop `from`'s listener
  };

  Item* next = nullptr;  // the queue's link
  Kind kind = Kind::kBroadcast;
  /// kBroadcast, kMessage: it came from the other hubs (no loop hands it to them again);
  /// kGateway: the loop reaches other hubs.
  bool flag = false;
  int32_t from = -1;  // the loop that handed it
  int32_t messageId = 0;
  std::shared_ptr<const std::string> text;  // shared by every loop one broadcast goes to
  std::string client;
  std::shared_ptr<class Inbox> inbox;         // kMemberUp
  std::shared_ptr<transport::LoopCore> core;  // kMemberUp: the loop's, for its connections
  transport::HandedSocket socket;             // kConnection
  int64_t cost = 0;                           // what the item counts against the bound
};

class Inbox {
 public:
  /// The queue of the loop behind `loop`; `wake` runs on that loop to take what was pushed.
  Inbox(LoopHandle loop, std::function<void()> wake);
  /// Destroys what is still queued.
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  /// From any thread: queues `item` unless what waits is past `bound` bytes or the queue is
  /// closed (false; the item is destroyed). Wakes the loop when it is not woken yet.
  bool Push(std::unique_ptr<Item> item, int64_t bound);
  /// On the loop's thread: everything queued, oldest first (a list linked by `next`, which the
  /// caller owns), and the loop counts as not woken from before this call on.
  Item* TakeAll() noexcept;
  /// On the loop's thread, for each item taken and done with: its cost leaves the count.
  void Done(const Item& item) noexcept { bytes_.fetch_sub(item.cost, std::memory_order_relaxed); }
  /// No more pushes; what is queued is destroyed. On the loop's thread.
  void Close() noexcept;
  /// What waits now, by cost.
  int64_t Bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }

 private:
  std::atomic<Item*> head_{nullptr};  // the newest; each links to the one pushed before it
  std::atomic<bool> woken_{false};    // a wake-up is posted and has not taken the queue yet
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> bytes_{0};
  LoopHandle loop_;
  std::function<void()> wake_;
};

/// Destroys a list of items linked by `next`.
void DestroyItems(Item* first) noexcept;

}  // namespace tolvern::loops
