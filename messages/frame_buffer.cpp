#include "messages/frame_buffer.h"

#include <algorithm>
#include <limits>

#include "messages/mglobal.h"

namespace tolvern {
namespace {

constexpr std::string_view kFrameStart = "<!";
constexpr std::string_view kFrameEnd = "!>";
constexpr std::size_t kMinimumFrame = 10;
// A held frame's allocation above this size is given back once the frame is done.
constexpr std::size_t kKeepCapacity = 64 * 1024;

}  // namespace

void FrameBuffer::SetLimit(int64_t bytes) noexcept {
  if (bytes <= 0) bytes = kDefaultLimit;
  if (bytes < kMinimumLimit) bytes = kMinimumLimit;
  const auto most = static_cast<uint64_t>(std::numeric_limits<std::size_t>::max());
  limit_ = static_cast<uint64_t>(bytes) > most ? std::numeric_limits<std::size_t>::max()
                                               : static_cast<std::size_t>(bytes);
}

void FrameBuffer::Feed(std::string_view bytes, const std::string& fromClient, Messages& out) {
  try {
    if (!held_.empty()) bytes = Continue(bytes, fromClient, out);
    if (!bytes.empty()) Scan(bytes, fromClient, out);
  } catch (...) {
    Release();
    throw;
  }
}

std::string_view FrameBuffer::Continue(std::string_view bytes, const std::string& fromClient,
                                       Messages& out) {
  if (bytes.empty()) return bytes;
  if (held_.size() == 1) {  // a lone "<" from the end of the last arrival
    if (bytes.front() != '!') {
      Release();
      return bytes;
    }
    held_.push_back('!');
    bytes.remove_prefix(1);
    if (bytes.empty()) return bytes;
  }

  const std::size_t held = held_.size();
  // "!>" cut between arrivals; the "!" must lie past the frame's own "<!".
  if (held > kFrameStart.size() && held_.back() == '!' && bytes.front() == '>') {
    held_.push_back('>');
    Emit(held_, fromClient, out);
    Release();
    return bytes.substr(1);
  }
  // Only an end that keeps the frame within the limit counts; held < limit always.
  const std::string_view window = bytes.substr(0, limit_ - held);
  const std::size_t end = window.find(kFrameEnd);
  if (end != std::string_view::npos) {
    held_.append(bytes.data(), end + kFrameEnd.size());
    Emit(held_, fromClient, out);
    Release();
    return bytes.substr(end + kFrameEnd.size());
  }
  if (held + bytes.size() >= limit_) {  // no end within the limit: the frame is too long
    ++droppedOversized_;
    Release();
    return bytes.substr(limit_ - held);
  }
  held_.append(bytes);
  return std::string_view();
}

void FrameBuffer::Scan(std::string_view bytes, const std::string& fromClient, Messages& out) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = bytes.find(kFrameStart, pos);
    if (start == std::string_view::npos) {
      if (bytes.back() == '<') held_.assign(1, '<');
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
      held_.assign(bytes.substr(start));
      return;
    }
  }
}

void FrameBuffer::Emit(std::string_view frame, const std::string& fromClient, Messages& out) {
  if (frame.size() < kMinimumFrame) {
    ++droppedCandidates_;
    return;
  }
  auto message = std::make_shared<CMessage>();
  bool parsed = false;
  try {
    parsed = message->ParseStream(frame);
  } catch (const Error&) {  // e.g. an ID in exponent notation that overflows
    parsed = false;
  }
  if (!parsed) {
    ++droppedCandidates_;
    return;
  }
  message->FromClient(fromClient);
  out.push_back(std::move(message));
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
}

bool FrameBuffer::MessageBufferValid() const noexcept {
  return mglobal::MessageBufferValid(held_);
}

}  // namespace tolvern
