#include "transport/send_queue.h"

#include <algorithm>
#include <utility>

#include "memory/large_text.h"

namespace tolvern::transport {

void QueueMemory::Hold(const std::string* frame) {
  Held& held = frames_[frame];
  if (held.pieces++ == 0) {
    held.size = static_cast<int64_t>(frame->capacity());
    bytes_ += held.size;
  }
}

void QueueMemory::Release(const std::string* frame) noexcept {
  const auto found = frames_.find(frame);
  if (found == frames_.end()) return;
  if (--found->second.pieces > 0) return;
  bytes_ -= found->second.size;
  frames_.erase(found);
}

void SendQueue::Append(const std::string_view* parts, std::size_t count, std::size_t total) {
  if (total == 0) return;
  const Kind kind = total < kOwnPieceSize ? Kind::kSmall : Kind::kLarge;
  // Writes fill the last piece up to its capacity and then start a new one, twice as large up to
  // a limit: queued bytes are copied once, never regrown. Small writes share pieces of up to
  // 1 MiB, long ones (a large message cut into packets) pieces of up to 32 MiB, which are given
  // huge pages where the system has them.
  Piece* piece = nullptr;
  if (back_ == kind && head_ < pieces_.size() &&
      pieces_.back().own.capacity() - pieces_.back().own.size() >= total) {
    piece = &pieces_.back();
  } else {
    piece = &NewPiece(kind);
    if (kind == Kind::kSmall) {
      piece->own.reserve(std::max(nextSmallReserve_, total));
      nextSmallReserve_ = std::min(nextSmallReserve_ * 2, kCoalesceLimit);
    } else {
      const std::size_t room = std::max(nextLargeReserve_, total);
      memory::ReserveLargeText(piece->own, room);
      nextLargeReserve_ = std::min(room * 2, kLargeShareLimit);
    }
  }
  for (std::size_t i = 0; i < count; ++i) piece->own.append(parts[i]);
  bytes_ += static_cast<int64_t>(total);
  const auto capacity = static_cast<int64_t>(piece->own.capacity());
  if (capacity != piece->counted) {
    ownCounted_ += capacity - piece->counted;
    if (memory_) memory_->bytes_ += capacity - piece->counted;
    piece->counted = capacity;
  }
}

void SendQueue::AppendShared(const std::shared_ptr<const std::string>& frame, std::size_t offset,
                             std::size_t length, bool run) {
  if (length == 0) return;
  if (back_ == Kind::kShared && head_ < pieces_.size()) {
    Piece& last = pieces_.back();
    if (last.shared == frame && last.end == offset) {  // the next packet or write of the frame
      last.end += length;
      bytes_ += static_cast<int64_t>(length);
      return;
    }
  }
  if (length < kShareFrom && !run) {
    const std::string_view slice(frame->data() + offset, length);
    Append(&slice, 1, length);
    return;
  }
  if (memory_) memory_->Hold(frame.get());
  bytes_ += static_cast<int64_t>(length);
  Piece& piece = NewPiece(Kind::kShared);
  piece.shared = frame;
  piece.begin = offset;
  piece.end = offset + length;
}

SendQueue::Piece& SendQueue::NewPiece(Kind kind) {
  if (head_ > 32 && head_ * 2 > pieces_.size()) {  // drop the sent pieces from the front
    pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  back_ = kind;
  return pieces_.emplace_back();
}

void SendQueue::Consume(std::size_t n) {
  bytes_ -= static_cast<int64_t>(n);
  while (n > 0) {
    Piece& piece = pieces_[head_];
    const std::size_t left = piece.Size() - headOffset_;
    if (n < left) {
      headOffset_ += n;
      return;
    }
    n -= left;
    ownCounted_ -= piece.counted;
    if (memory_) {
      memory_->bytes_ -= piece.counted;
      if (piece.shared) memory_->Release(piece.shared.get());
    }
    piece = Piece();  // give a sent piece's memory (or its frame) back now
    ++head_;
    headOffset_ = 0;
  }
  if (head_ == pieces_.size()) {
    pieces_.clear();
    if (pieces_.capacity() > 16) pieces_.shrink_to_fit();
    head_ = 0;
    ResetPacking();
  }
}

void SendQueue::Clear() noexcept {
  Recount(-1);
  std::vector<Piece>().swap(pieces_);
  head_ = headOffset_ = 0;
  bytes_ = ownCounted_ = 0;
  ResetPacking();
}

void SendQueue::CountInto(std::shared_ptr<QueueMemory> memory) {
  Recount(-1);
  memory_ = std::move(memory);
  Recount(1);
}

void SendQueue::Recount(int sign) noexcept {
  if (!memory_) return;
  memory_->bytes_ += sign * ownCounted_;
  for (std::size_t i = head_; i < pieces_.size(); ++i) {
    const std::string* frame = pieces_[i].shared.get();
    if (!frame) continue;
    if (sign > 0) {
      try {
        memory_->Hold(frame);
      } catch (...) {  // no memory for the entry: the frame goes uncounted
      }
    } else {
      memory_->Release(frame);
    }
  }
}

void SendQueue::Swap(SendQueue& other) noexcept {
  // The contents move; each queue's count stays and follows what it holds now.
  Recount(-1);
  other.Recount(-1);
  std::swap(pieces_, other.pieces_);
  std::swap(head_, other.head_);
  std::swap(headOffset_, other.headOffset_);
  std::swap(bytes_, other.bytes_);
  std::swap(ownCounted_, other.ownCounted_);
  std::swap(back_, other.back_);
  std::swap(nextSmallReserve_, other.nextSmallReserve_);
  std::swap(nextLargeReserve_, other.nextLargeReserve_);
  Recount(1);
  other.Recount(1);
}

void SendQueue::ResetPacking() noexcept {
  back_ = Kind::kNone;
  nextSmallReserve_ = kFirstPieceReserve;
  nextLargeReserve_ = 0;
}

}  // namespace tolvern::transport
