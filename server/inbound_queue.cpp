#include "server/inbound_queue.h"

#include <utility>

namespace tolvern::mglobal {

/// One waiting message: in its source's list and in the thread's list in arrival order.
struct WaitingNode {
  std::shared_ptr<CMessage> message;
  int64_t cost = 0;
  uint64_t seq = 0;              // the thread's arrival count when it came
  WaitingNode* older = nullptr;  // the thread's list
  WaitingNode* newer = nullptr;
  WaitingNode* nextInSource = nullptr;
  InboundSource* source = nullptr;
  struct NodeBlock* block = nullptr;  // where the node lives
};

/// Nodes come in blocks large enough for the allocator to take from the system and give back
/// whole: a flood's worth of nodes, once raised, does not stay behind as small allocations
/// scattered over the heap. An empty block goes, but for a few kept for the next messages (so
/// that the usual ebb and flow of a busy connection does not make and free blocks all along).
struct NodeBlock {
  static constexpr std::size_t kNodes = (std::size_t{256} << 10) / sizeof(WaitingNode);

  bool HasRoom() const noexcept { return free || fresh < kNodes; }

  WaitingNode nodes[kNodes];
  WaitingNode* free = nullptr;  // nodes given back, through `newer`
  std::size_t fresh = 0;        // nodes[fresh] onwards were never handed out
  std::size_t live = 0;         // nodes handed out and not given back
  NodeBlock* prev = nullptr;    // in the list of blocks with room
  NodeBlock* next = nullptr;
};

namespace {

// Empty blocks kept for the next messages (2 MiB).
constexpr std::size_t kSpareBlocks = 8;

// A flag that outlives the thread's queue: an endpoint or connection destroyed after this
// thread's thread_local objects (one held in a static, say) finds the queue gone and does nothing.
thread_local bool queueGone = false;

}  // namespace

/// The thread's queue. The sources with messages waiting are each in one circular list: the
/// ring of the living batch that took them, or `fresh` (those no living batch has taken yet, in
/// the order they began to wait, what a batch left over first).
struct ThreadQueue {
  ~ThreadQueue() {
    queueGone = true;
    // The thread ends: nothing is counted or told any more.
    while (WaitingNode* node = oldest) {
      oldest = node->newer;
      FreeNode(node);
    }
    Forget(fresh);
    for (RaiseBatch* batch = innermost; batch; batch = batch->outer_) Forget(batch->ring_);
    while (NodeBlock* block = spareBlocks) {
      spareBlocks = block->next;
      delete block;
    }
  }

  /// Empties the sources of `list` (their nodes are gone) and lets them go.
  static void Forget(InboundSource*& list) noexcept {
    InboundSource* source = list;
    for (std::size_t n = Length(list); n > 0; --n) {
      InboundSource* const next = source->next_;
      source->head_ = source->tail_ = nullptr;
      source->count_ = 0;
      source->prev_ = source->next_ = nullptr;
      const std::shared_ptr<InboundSource> held = std::move(source->held_);
      source = next;
    }
    list = nullptr;
  }

  // ---- Circular lists of sources (`list` points at the first, or is null) ----

  static void Append(InboundSource*& list, InboundSource* source) noexcept {
    if (!list) {
      source->prev_ = source->next_ = source;
      list = source;
      return;
    }
    source->prev_ = list->prev_;
    source->next_ = list;
    list->prev_->next_ = source;
    list->prev_ = source;
  }

  static void Unlist(InboundSource*& list, InboundSource* source) noexcept {
    if (source->next_ == source) {
      list = nullptr;
    } else {
      source->prev_->next_ = source->next_;
      source->next_->prev_ = source->prev_;
      if (list == source) list = source->next_;
    }
    source->prev_ = source->next_ = nullptr;
  }

  /// `front` followed by `back`.
  static InboundSource* Join(InboundSource* front, InboundSource* back) noexcept {
    if (!front) return back;
    if (!back) return front;
    InboundSource* const frontLast = front->prev_;
    InboundSource* const backLast = back->prev_;
    frontLast->next_ = back;
    back->prev_ = frontLast;
    backLast->next_ = front;
    front->prev_ = backLast;
    return front;
  }

  static std::size_t Length(const InboundSource* list) noexcept {
    if (!list) return 0;
    std::size_t n = 1;
    for (const InboundSource* s = list->next_; s != list; s = s->next_) ++n;
    return n;
  }

  // ---- Nodes ----

  WaitingNode* NewNode() {
    NodeBlock* block = roomy;
    if (!block) {
      block = spareBlocks;
      if (block) {
        spareBlocks = block->next;
        --spareCount;
      } else {
        block = new NodeBlock;
      }
      ListBlock(block);
    }
    WaitingNode* node = block->free;
    if (node) {
      block->free = node->newer;
    } else {
      node = &block->nodes[block->fresh++];  // in a block kept empty, as the last use left it
    }
    node->newer = nullptr;
    node->block = block;
    ++block->live;
    if (!block->HasRoom()) UnlistBlock(block);
    return node;
  }

  void FreeNode(WaitingNode* node) noexcept {
    node->message.reset();
    node->source = nullptr;
    node->nextInSource = node->older = nullptr;
    NodeBlock* const block = node->block;
    if (!block->HasRoom()) ListBlock(block);
    node->newer = block->free;
    block->free = node;
    if (--block->live != 0) return;
    UnlistBlock(block);
    if (spareCount >= kSpareBlocks) {
      delete block;
      return;
    }
    block->free = nullptr;  // all its nodes are free again
    block->fresh = 0;
    block->next = spareBlocks;
    spareBlocks = block;
    ++spareCount;
  }

  void ListBlock(NodeBlock* block) noexcept {
    block->prev = nullptr;
    block->next = roomy;
    if (roomy) roomy->prev = block;
    roomy = block;
  }

  void UnlistBlock(NodeBlock* block) noexcept {
    if (block->prev) {
      block->prev->next = block->next;
    } else {
      roomy = block->next;
    }
    if (block->next) block->next->prev = block->prev;
    block->prev = block->next = nullptr;
  }

  void UnlinkFromThread(WaitingNode* node) noexcept {
    if (node->older) {
      node->older->newer = node->newer;
    } else {
      oldest = node->newer;
    }
    if (node->newer) {
      node->newer->older = node->older;
    } else {
      newest = node->older;
    }
    --count;
  }

  void NoteRemoved(InboundSource& source) noexcept {
    if (source.count_ == kBacklog) --backlogged;
  }

  /// Takes `source`'s oldest message out, no longer counted as waiting.
  void TakeHead(InboundSource& source, TakenMessage& taken) noexcept {
    WaitingNode* const node = source.head_;
    source.head_ = node->nextInSource;
    if (!source.head_) source.tail_ = nullptr;
    --source.count_;
    NoteRemoved(source);
    UnlinkFromThread(node);
    taken.message = std::move(node->message);
    taken.cost = node->cost;
    taken.source = &source;
    taken.drained.reset();
    if (source.count_ == 0) taken.drained = std::move(source.held_);
    FreeNode(node);
    if (source.pending_) source.pending_->Remove(taken.cost);
  }

  /// Drops `source`'s messages that arrived at or after `from`; true when none is left.
  bool DropFrom(InboundSource& source, uint64_t from) noexcept {
    WaitingNode* kept = nullptr;
    WaitingNode* node = source.head_;
    while (node && node->seq < from) {
      kept = node;
      node = node->nextInSource;
    }
    if (kept) {
      kept->nextInSource = nullptr;
    } else {
      source.head_ = nullptr;
    }
    source.tail_ = kept;
    while (node) {
      WaitingNode* const next = node->nextInSource;
      --source.count_;
      NoteRemoved(source);
      UnlinkFromThread(node);
      const int64_t cost = node->cost;
      FreeNode(node);
      if (source.pending_) source.pending_->Remove(cost);
      node = next;
    }
    return source.count_ == 0;
  }

  /// Drops the messages of `owner`'s sources in `list` that arrived at or after `from`.
  void DropOwned(InboundSource*& list, const void* owner, uint64_t from) noexcept {
    InboundSource* source = list;
    for (std::size_t n = Length(list); n > 0; --n) {
      InboundSource* const next = source->next_;
      if (source->owner_ == owner) {
        source->closeToTell = false;
        if (DropFrom(*source, from)) {
          Unlist(list, source);
          const std::shared_ptr<InboundSource> held = std::move(source->held_);
        }
      }
      source = next;
    }
  }

  void Queue(const std::shared_ptr<InboundSource>& source, std::shared_ptr<CMessage> message,
             int64_t cost) {
    WaitingNode* const node = NewNode();
    node->message = std::move(message);
    node->cost = cost;
    node->seq = nextSeq++;
    node->source = source.get();
    node->older = newest;
    if (newest) {
      newest->newer = node;
    } else {
      oldest = node;
    }
    newest = node;
    ++count;
    InboundSource& s = *source;
    if (s.tail_) {
      s.tail_->nextInSource = node;
    } else {
      s.head_ = node;
      s.held_ = source;
      Append(fresh, &s);
    }
    s.tail_ = node;
    if (++s.count_ == kBacklog + 1) ++backlogged;
    if (s.pending_) s.pending_->Add(cost);
  }

  void Drop(const void* owner) noexcept {
    DropOwned(fresh, owner, 0);
    for (RaiseBatch* batch = innermost; batch; batch = batch->outer_)
      DropOwned(batch->ring_, owner, batch->cut_);
  }

  WaitingNode* oldest = nullptr;  // the thread's list in arrival order
  WaitingNode* newest = nullptr;
  std::size_t count = 0;
  uint64_t nextSeq = 1;
  std::size_t backlogged = 0;  // sources with more than kBacklog messages waiting
  InboundSource* fresh = nullptr;
  RaiseBatch* innermost = nullptr;   // the living batches, innermost first through outer_
  NodeBlock* roomy = nullptr;        // the blocks with a node to hand out
  NodeBlock* spareBlocks = nullptr;  // empty blocks kept, through `next`
  std::size_t spareCount = 0;
};

namespace {

ThreadQueue* ThisThread() noexcept {
  if (queueGone) return nullptr;
  thread_local ThreadQueue queue;
  return &queue;
}

}  // namespace

// ---- Pending counts ----

void PendingCount::MaybeResume() noexcept {
  if (!resume_ || bytes_ >= mark_) return;
  const std::function<void()> resume = std::move(resume_);
  resume_ = nullptr;
  resume();
}

void PendingCount::ResumeBelow(int64_t mark, std::function<void()> resume) noexcept {
  mark_ = mark;
  resume_ = std::move(resume);
  MaybeResume();
}

// ---- The queue ----

void QueueMessage(const std::shared_ptr<InboundSource>& source, std::shared_ptr<CMessage> message,
                  int64_t cost) {
  ThreadQueue* const q = ThisThread();
  if (q && source) q->Queue(source, std::move(message), cost);
}

RaiseBatch::RaiseBatch() noexcept : queue_(ThisThread()) {
  ThreadQueue* const q = queue_;
  if (!q) return;
  cut_ = q->nextSeq;
  ring_ = std::exchange(q->fresh, nullptr);
  outer_ = q->innermost;
  q->innermost = this;
}

RaiseBatch::~RaiseBatch() {
  ThreadQueue* const q = queue_;
  if (!q || queueGone || q->innermost != this) return;
  // What is left is older than anything that began to wait meanwhile, and its next connection
  // to take from comes first.
  q->fresh = ThreadQueue::Join(ring_, q->fresh);
  q->innermost = outer_;
}

bool RaiseBatch::Next(TakenMessage& taken) {
  ThreadQueue* const q = queue_;  // a batch lives on its thread, inside the queue's life
  if (!q || q->innermost != this) return false;
  for (;;) {
    InboundSource* source = nullptr;
    if (!outer_ && q->backlogged == 0) {
      // Arrival order: the oldest waiting message. Everything that waited when this outermost
      // batch was made is its own, so the oldest is its own unless it came after.
      const WaitingNode* const oldest = q->oldest;
      if (!oldest || oldest->seq >= cut_) return false;
      source = oldest->source;
    } else {
      // In turn: the ring's next connection, unless all it has came after the batch was made.
      source = ring_;
      if (!source) return false;
      if (source->head_->seq >= cut_) {
        ThreadQueue::Unlist(ring_, source);
        ThreadQueue::Append(q->fresh, source);
        continue;
      }
      ring_ = source->next_;
    }
    q->TakeHead(*source, taken);  // an emptied source is held by taken.drained from here on
    if (source->count_ == 0) {
      ThreadQueue::Unlist(ring_, source);
    } else if (source->head_->seq >= cut_) {
      ThreadQueue::Unlist(ring_, source);
      ThreadQueue::Append(q->fresh, source);
    }
    return true;
  }
}

void DropQueuedMessages(const void* owner) noexcept {
  if (ThreadQueue* const q = ThisThread()) q->Drop(owner);
}

std::size_t QueuedMessageCount() noexcept {
  const ThreadQueue* const q = ThisThread();
  return q ? q->count : 0;
}

}  // namespace tolvern::mglobal
