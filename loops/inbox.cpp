#include "loops/inbox.h"

#include <utility>

namespace tolvern::loops {

Inbox::Inbox(LoopHandle loop, std::function<void()> wake)
    : loop_(std::move(loop)), wake_(std::move(wake)) {}

Inbox::~Inbox() {
  DestroyItems(head_.exchange(nullptr));
}

bool Inbox::Push(std::unique_ptr<Item> item, int64_t bound) {
  if (closed_.load(std::memory_order_acquire)) return false;
  // Checked before the add, so one item larger than the bound still goes to an empty queue.
  if (bytes_.load(std::memory_order_relaxed) > bound) return false;
  bytes_.fetch_add(item->cost, std::memory_order_relaxed);
  Item* const pushed = item.release();
  Item* expected = head_.load(std::memory_order_relaxed);
  do {
    pushed->next = expected;
  } while (!head_.compare_exchange_weak(expected, pushed, std::memory_order_seq_cst,
                                        std::memory_order_relaxed));
  // The push comes before the look at `woken_`, and the taker clears `woken_` before it takes:
  // either this push is taken by a taker that is on its way, or this sees `woken_` cleared.
  if (!woken_.load(std::memory_order_seq_cst) && !woken_.exchange(true)) {
    if (!loop_.Post(wake_)) woken_.store(false);  // the loop has gone: nothing will take it
  }
  return true;
}

Item* Inbox::TakeAll() noexcept {
  woken_.store(false, std::memory_order_seq_cst);
  Item* newest = head_.exchange(nullptr, std::memory_order_seq_cst);
  Item* oldest = nullptr;
  while (newest) {  // the stack holds the newest first: turned round, in the order pushed
    Item* const next = newest->next;
    newest->next = oldest;
    oldest = newest;
    newest = next;
  }
  return oldest;
}

void Inbox::Close() noexcept {
  closed_.store(true, std::memory_order_release);
  DestroyItems(head_.exchange(nullptr));
}

void DestroyItems(Item* first) noexcept {
  while (first) {
    Item* const next = first->next;
    delete first;
    first = next;
  }
}

}  // namespace tolvern::loops
