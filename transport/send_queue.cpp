#include "transport/send_queue.h"

#include <algorithm>
#include <utility>

#include "memory/large_text.h"

namespace tolvern::transport {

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
    const std::size_t left = pieces_[head_].Size() - headOffset_;
    if (n < left) {
      headOffset_ += n;
      return;
    }
    n -= left;
    pieces_[head_] = Piece();  // give a sent piece's memory (or its frame) back now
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
  std::vector<Piece>().swap(pieces_);
  head_ = headOffset_ = 0;
  bytes_ = 0;
  ResetPacking();
}

void SendQueue::Swap(SendQueue& other) noexcept {
  std::swap(pieces_, other.pieces_);
  std::swap(head_, other.head_);
  std::swap(headOffset_, other.headOffset_);
  std::swap(bytes_, other.bytes_);
  std::swap(back_, other.back_);
  std::swap(nextSmallReserve_, other.nextSmallReserve_);
  std::swap(nextLargeReserve_, other.nextLargeReserve_);
}

void SendQueue::ResetPacking() noexcept {
  back_ = Kind::kNone;
  nextSmallReserve_ = kFirstPieceReserve;
  nextLargeReserve_ = 0;
}

}  // namespace tolvern::transport
