#include "messages/frame_buffer.h"

#include <algorithm>
#include <limits>

#include "messages/frame_text.h"
#include "messages/message_cache.h"
#include "messages/record_cost.h"

namespace tolvern {
namespace {

using detail::kFrameEnd;
using detail::kFrameStart;
using detail::kHeadLength;
using detail::kMinimumFrame;
// A held frame's allocation above this size is given back once the frame is done.
constexpr std::size_t kKeepCapacity = 64 << 10;
// Once held_ is this long, further bytes of the frame go to pieces of at least this size.
constexpr std::size_t kSpillFrom = 64 << 10;
constexpr std::size_t kPieceSize = 64 << 10;
constexpr std::size_t kLargestPiece = 32 << 20;

}  // namespace

void FrameBuffer::SetLimit(int64_t bytes) noexcept {
  if (bytes <= 0) bytes = kDefaultLimit;
  if (bytes < kMinimumLimit) bytes = kMinimumLimit;
  const auto most = static_cast<uint64_t>(std::numeric_limits<std::size_t>::max());
  limit_ = static_cast<uint64_t>(bytes) > most ? std::numeric_limits<std::size_t>::max()
                                               : static_cast<std::size_t>(bytes);
  // A held frame is always shorter than the limit. One that a lowered limit no longer allows
  // can only grow past it: it is dropped now, as it would be on its next bytes, and scanning
  // resumes with those bytes.
  if (heldSize_ >= limit_) {
    ++droppedOversized_;
    Release();
  }
}

void FrameBuffer::Feed(std::string_view bytes, const detail::SharedText& fromClient,
                       Messages& out) {
  FeedFrom(bytes, nullptr, fromClient, out);
}

void FrameBuffer::Feed(std::string_view bytes, const std::string& fromClient, Messages& out) {
  FeedFrom(bytes, nullptr, detail::ShareText(fromClient), out);
}

void FrameBuffer::FeedOwned(std::string&& bytes, const detail::SharedText& fromClient,
                            Messages& out) {
  FeedFrom(bytes, &bytes, fromClient, out);
}

void FrameBuffer::FeedOwned(std::string&& bytes, const std::string& fromClient, Messages& out) {
  FeedFrom(bytes, &bytes, detail::ShareText(fromClient), out);
}

void FrameBuffer::FeedFrom(std::string_view bytes, std::string* owner,
                           const detail::SharedText& fromClient, Messages& out) {
  try {
    if (!held_.empty()) bytes = Continue(bytes, owner, fromClient, out);
    if (!bytes.empty()) Scan(bytes, fromClient, out);
  } catch (...) {
    Release();
    throw;
  }
}

std::string_view FrameBuffer::Continue(std::string_view bytes, std::string* owner,
                                       const detail::SharedText& fromClient, Messages& out) {
  if (bytes.empty()) return bytes;
  if (heldSize_ == 1) {  // a lone "<" from the end of the last arrival
    if (bytes.front() != '!') {
      Release();
      return bytes;
    }
    Hold(bytes.substr(0, 1));
    bytes.remove_prefix(1);
    owner = nullptr;  // no longer exactly `bytes`
    if (bytes.empty()) return bytes;
  }

  const std::size_t held = heldSize_;
  // "!>" cut between arrivals; the "!" must lie past the frame's own "<!".
  if (held > kFrameStart.size() && HeldFromEnd(0) == '!' && bytes.front() == '>') {
    Hold(bytes.substr(0, 1));
    EmitHeld(fromClient, out);
    return bytes.substr(1);
  }
  // Only an end that keeps the frame within the limit counts; held < limit always.
  const std::string_view window = bytes.substr(0, limit_ - held);
  const std::size_t end = window.find(kFrameEnd);
  if (end != std::string_view::npos) {
    Hold(bytes.substr(0, end + kFrameEnd.size()));
    EmitHeld(fromClient, out);
    return bytes.substr(end + kFrameEnd.size());
  }
  if (held + bytes.size() >= limit_) {  // no end within the limit: the frame is too long
    ++droppedOversized_;
    Release();
    return bytes.substr(limit_ - held);
  }
  Hold(bytes, owner);
  return std::string_view();
}

void FrameBuffer::Scan(std::string_view bytes, const detail::SharedText& fromClient,
                       Messages& out) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = bytes.find(kFrameStart, pos);
    if (start == std::string_view::npos) {
      if (bytes.back() == '<') Hold(bytes.substr(bytes.size() - 1));
      return;
    }
    const std::size_t available = bytes.size() - start;
    const std::size_t window = std::min(available, limit_) - kFrameStart.size();
    const std::size_t end = bytes.substr(start + kFrameStart.size(), window).find(kFrameEnd);
    if (end != std::string_view::npos) {
      const std::size_t length = kFrameStart.size() + end + kFrameEnd.size();
      Emit(bytes.substr(start, length), fromClient, out);
      pos = start + length;
    } else if (available >= limit_) {
      ++droppedOversized_;
      pos = start + limit_;
    } else {
      Hold(bytes.substr(start));
      return;
    }
  }
}

template <class Parse>
void FrameBuffer::Deliver(Parse&& parse, const detail::SharedText& fromClient, Messages& out) {
  std::shared_ptr<CMessage> message = detail::NewCachedMessage();
  bool parsed = false;
  try {
    parsed = parse(*message);
  } catch (const Error&) {  // e.g. an ID in exponent notation that overflows
    parsed = false;
  }
  if (!parsed) {
    ++droppedCandidates_;
    return;
  }
  detail::MessageWire::SetFromClient(*message, fromClient);
  if (!tally_) {
    out.push_back(std::move(message));
    return;
  }
  // Counted while the record is fresh in the processor's cache.
  tally_->costs.push_back(MessageCost(*message));
  try {
    out.push_back(std::move(message));
  } catch (...) {
    tally_->costs.pop_back();
    throw;
  }
  if (out.back()->MessageID() == 1) ++tally_->idOne;
}

void FrameBuffer::Emit(std::string_view frame, const detail::SharedText& fromClient,
                       Messages& out) {
  if (frame.size() < kMinimumFrame) {
    ++droppedCandidates_;
    return;
  }
  Deliver([frame](CMessage& message) { return detail::MessageWire::ParseReceived(message, frame); },
          fromClient, out);
}

std::size_t FrameBuffer::Memory() const noexcept {
  if (heldSize_ == 0) return 0;
  if (text_.empty()) return heldMemory_;
  // What the system backs of the grown text: its written pages, not the room reserved.
  const std::size_t page =
      text_.size() < detail::kGrowingSmallPages ? detail::kSmallPage : detail::kHugePage;
  return heldMemory_ + detail::RoundUpTo(text_.size(), page);
}

void FrameBuffer::EmitHeld(const detail::SharedText& fromClient, Messages& out) {
  if (spill_.empty() && text_.empty()) {
    Emit(held_, fromClient, out);
    Release();
    return;
  }
  // A long frame (held_ holds far more than its head, or its head and the text grown behind
  // it): the text is the storage the message keeps.
  std::string text;
  const bool grown = !text_.empty();
  if (grown) {
    // The frame arrived straight into its text: nothing to join.
    text = std::move(text_);
    text_ = std::string();
  } else {
    // Built once from the pieces, each given back as soon as it is copied.
    detail::Reserve(text, heldSize_ - kHeadLength, reserve_);
    text.append(held_, kHeadLength, std::string::npos);
    for (std::string& piece : spill_) {
      text.append(piece);
      std::string().swap(piece);
    }
  }
  text.resize(text.size() - kFrameEnd.size());
  if (grown && text.size() < detail::kKeepGrownFrom) std::string(text).swap(text);
  const std::string head = held_.substr(0, kHeadLength);
  Release();
  Deliver(
      [&](CMessage& message) {
        return detail::MessageWire::ParseFrame(message, head, std::move(text));
      },
      fromClient, out);
}

// A long frame's pieces grow with it (half of what is held, at most kLargestPiece): few large
// allocations, in memory suited to large texts, instead of one per arrival; the room they leave
// unused is at most half of what is held.
std::size_t FrameBuffer::NextPieceSize() const noexcept {
  return std::clamp(heldSize_ / 2, kPieceSize, kLargestPiece);
}

bool FrameBuffer::StartGrowing(std::string_view bytes) {
  if (reserveGrowing_ == nullptr || !reserveGrowing_(text_, limit_ - kHeadLength)) return false;
  // held_ holds the head and a long start of the text: that moves to the room reserved.
  text_.append(held_, kHeadLength, std::string::npos);
  held_.resize(kHeadLength);
  text_.append(bytes);
  return true;
}

void FrameBuffer::Hold(std::string_view bytes, std::string* owner) {
  const bool growing = !text_.empty();
  if (growing || (spill_.empty() && held_.size() >= kSpillFrom && StartGrowing(bytes))) {
    if (growing) text_.append(bytes);
  } else if (spill_.empty() && held_.size() < kSpillFrom) {
    const std::size_t before = held_.capacity();
    held_.append(bytes);
    heldMemory_ += held_.capacity() - before;
  } else if (owner && bytes.size() >= NextPieceSize() &&
             owner->capacity() - bytes.size() <= bytes.size() / 4) {
    // The arrival's own buffer is the next piece (it wastes at most a fifth of its room).
    spill_.push_back(std::move(*owner));
    heldMemory_ += spill_.back().capacity();
  } else if (!spill_.empty() && spill_.back().capacity() - spill_.back().size() >= bytes.size()) {
    spill_.back().append(bytes);
  } else {
    std::string& piece = spill_.emplace_back();
    detail::Reserve(piece, std::max(bytes.size(), NextPieceSize()), reserve_);
    piece.append(bytes);
    heldMemory_ += piece.capacity();
  }
  heldSize_ += bytes.size();
}

char FrameBuffer::HeldFromEnd(std::size_t back) const noexcept {
  for (auto piece = spill_.rbegin(); piece != spill_.rend(); ++piece) {
    if (back < piece->size()) return (*piece)[piece->size() - 1 - back];
    back -= piece->size();
  }
  if (back < text_.size()) return text_[text_.size() - 1 - back];
  back -= text_.size();
  return back < held_.size() ? held_[held_.size() - 1 - back] : '\0';
}

void FrameBuffer::Clear() noexcept {
  Release();
}

void FrameBuffer::Release() noexcept {
  if (held_.capacity() > kKeepCapacity) {
    std::string().swap(held_);
  } else {
    held_.clear();
  }
  std::vector<std::string>().swap(spill_);
  std::string().swap(text_);
  heldSize_ = 0;
  heldMemory_ = held_.capacity();
}

}  // namespace tolvern
