// The bytes a connection still owes its peer, in order: copied writes packed into few pieces,
// and slices of shared frames held by reference. It makes no system call: the sender gathers
// the pieces at the front, hands them to the system and consumes what the system took.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvern::transport {

/// The memory that the unsent bytes of several queues hold together: each piece of copied bytes
/// by its capacity, and each shared frame once (by its capacity) however many queues reference
/// it, so a broadcast held by a thousand queues counts what it costs, not a thousand times its
/// size.
class QueueMemory {
 public:
  int64_t Bytes() const noexcept { return bytes_; }

 private:
  friend class SendQueue;
  void Hold(const std::string* frame);
  void Release(const std::string* frame) noexcept;

  int64_t bytes_ = 0;
  struct Held {
    int64_t pieces = 0;  // the queues' pieces referencing the frame
    int64_t size = 0;    // what it was counted with
  };
  std::unordered_map<const std::string*, Held> frames_;
};

class SendQueue {
 public:
  /// Slices of a shared frame shorter than this are copied: a copy costs less than a reference
  /// and keeps many small writes in one piece (one system call for them).
  static constexpr std::size_t kShareFrom = 4 << 10;

  SendQueue() = default;
  /// Takes the other queue's bytes; the other is left empty.
  SendQueue(SendQueue&& other) noexcept { Swap(other); }
  SendQueue& operator=(SendQueue&& other) noexcept {
    SendQueue taken(std::move(other));
    Swap(taken);
    return *this;
  }
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  /// Appends the `count` texts at `parts`, `total` bytes in all, as one write (copied).
  void Append(const std::string_view* parts, std::size_t count, std::size_t total);
  /// Appends bytes [offset, offset + length) of `frame`, which must hold them and not change
  /// while referenced. Long slices keep a reference to the frame until they are consumed; a
  /// slice that continues the previous one of the same frame extends it. With `run`, a short
  /// slice is referenced too, so that the slices that follow it in a chunk written further
  /// later extend it (one piece for many small writes, none of them copied).
  void AppendShared(const std::shared_ptr<const std::string>& frame, std::size_t offset,
                    std::size_t length, bool run = false);

  /// Calls add(data, size) for the unsent pieces from the front, at most `most` of them; returns
  /// how many were offered.
  template <class Add>
  int Gather(int most, Add&& add) const {
    int count = 0;
    for (std::size_t i = head_; i < pieces_.size() && count < most; ++i, ++count) {
      const std::size_t offset = i == head_ ? headOffset_ : 0;
      add(pieces_[i].Data() + offset, pieces_[i].Size() - offset);
    }
    return count;
  }
  /// Drops `n` bytes from the front (what the system took); a piece sent whole is freed (its
  /// frame reference given back) at once.
  void Consume(std::size_t n);
  /// Drops everything and gives the memory back.
  void Clear() noexcept;
  /// Counts what the queue holds into `memory` from now on, and no longer into the one before
  /// (nullptr: nowhere). The count stays with the queue object when its bytes move to another.
  void CountInto(std::shared_ptr<QueueMemory> memory);

  /// Bytes not yet consumed.
  int64_t Bytes() const noexcept { return bytes_; }
  bool Empty() const noexcept { return bytes_ == 0; }

 private:
  static constexpr std::size_t kOwnPieceSize = 64 << 10;     // writes this long pack apart
  static constexpr std::size_t kCoalesceLimit = 1 << 20;     // the largest piece small writes share
  static constexpr std::size_t kLargeShareLimit = 32 << 20;  // the largest piece long writes share
  static constexpr std::size_t kFirstPieceReserve = 256;     // the first piece small writes share

  enum class Kind { kNone, kSmall, kLarge, kShared };
  struct Piece {
    std::string own;                            // the bytes, unless `shared` is set
    std::shared_ptr<const std::string> shared;  // or the frame holding them
    std::size_t begin = 0;                      // the slice of *shared
    std::size_t end = 0;
    int64_t counted = 0;  // own's capacity as counted in memory_
    const char* Data() const noexcept { return shared ? shared->data() + begin : own.data(); }
    std::size_t Size() const noexcept { return shared ? end - begin : own.size(); }
  };

  void Swap(SendQueue& other) noexcept;
  /// Adds what the queue holds to memory_ (`sign` 1) or takes it out (-1).
  void Recount(int sign) noexcept;
  /// A new piece at the back, after dropping the sent ones from the front when they are many.
  Piece& NewPiece(Kind kind);
  void ResetPacking() noexcept;

  std::vector<Piece> pieces_;  // pieces_[head_] from headOffset_ goes next
  std::size_t head_ = 0;
  std::size_t headOffset_ = 0;
  int64_t bytes_ = 0;
  int64_t ownCounted_ = 0;  // the capacity of the copied pieces, as counted in memory_
  std::shared_ptr<QueueMemory> memory_;
  Kind back_ = Kind::kNone;                            // which writes the last piece takes
  std::size_t nextSmallReserve_ = kFirstPieceReserve;  // the next small-write piece's capacity
  std::size_t nextLargeReserve_ = 0;                   // the next long-write piece's capacity
};

}  // namespace tolvern::transport
