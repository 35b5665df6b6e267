// A message's frame as its parts, "<!" + five-digit ID + broadcast flag, then the text, then
// "!>", so that a sender can hand them to the transport without first joining them into one
// text (a large message is then copied once on its way out, not three times).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tolvern::detail {

/// The frame format: "<!", the message ID in five digits, the broadcast flag, the text, "!>".
constexpr std::string_view kFrameStart = "<!";
constexpr std::string_view kFrameEnd = "!>";
constexpr std::size_t kIdLength = 5;
constexpr std::size_t kHeadLength = kFrameStart.size() + kIdLength + 1;  // "<!", ID, flag
constexpr std::size_t kMinimumFrame = kHeadLength + kFrameEnd.size();    // an empty text
/// The largest ID the five-digit field holds.
constexpr int32_t kMaxFrameID = 99999;

/// Raises error 5 (source "Tolvern", naming "!>") when a message text to be sent contains the
/// frame end "!>", which would cut its frame on arrival. The senders call it and add their own
/// suffixes.
void CheckMessageText(std::string_view text);

/// Raises -2147171503 (source "Tolvern.DLL"), as CMessage::MessageID does, for an ID that a
/// record may not be given: anything but 1 and 1001 up.
void CheckMessageID(int32_t id);

/// Calls `fn(start)` for the start of every piece of `pieceSize` bytes (at least 1) that a text
/// of `total` bytes is cut into: how a frame longer than the maximum packet size is sent.
template <class Fn>
void ForEachPieceStart(std::size_t total, std::size_t pieceSize, Fn&& fn) {
  for (std::size_t start = 0; start < total; start += pieceSize) fn(start);
}

/// Makes room for a text: the transport's way for large texts (huge pages) where one is given.
using ReserveText = void (*)(std::string& text, std::size_t size);

/// text.reserve(size), through `reserve` when it is given.
inline void Reserve(std::string& text, std::size_t size, ReserveText reserve) {
  if (reserve != nullptr) {
    reserve(text, size);
  } else {
    text.reserve(size);
  }
}

/// Reserves room for a text that grows to at most `most` bytes, in memory of which the system
/// backs only what is written, so the room never written costs nothing; true when it did
/// (it may reserve less than `most`: the text then regrows past it), false when the platform
/// has no such memory or cannot give it (nothing was reserved). Pages from the text's first
/// kGrowingSmallPages bytes on may be huge ones (2 MiB).
using ReserveGrowingText = bool (*)(std::string& text, std::size_t most);
constexpr std::size_t kGrowingSmallPages = std::size_t{2} << 20;
/// A grown text shorter than this is copied into one of its own size once its frame has ended,
/// so that messages do not keep a large reservation: only texts of many pages keep theirs.
constexpr std::size_t kKeepGrownFrom = std::size_t{8} << 20;

/// The system's page sizes for large texts, and `size` rounded up to whole pages of `page`.
constexpr std::size_t kSmallPage = std::size_t{4} << 10;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t RoundUpTo(std::size_t size, std::size_t page) noexcept {
  return (size + page - 1) / page * page;
}

/// Up to three consecutive pieces of a frame.
struct FrameSlice {
  std::string_view parts[3];
  std::size_t count = 0;
};

class FrameText {
 public:
  /// Raises 6 (Overflow) for an ID that does not fit the five-digit field (negative or above
  /// 99999), as CMessage::CreateStream does. `text` must outlive the object.
  FrameText(int32_t id, bool broadcast, std::string_view text);
  /// The frame with `idField` (five characters, as a frame arrived with it) as its ID field.
  FrameText(std::string_view idField, bool broadcast, std::string_view text);

  /// Bytes of the whole frame.
  std::size_t Size() const noexcept { return sizeof head_ + text_.size() + kEnd.size(); }
  /// Bytes [start, start + length) of the frame (clipped at its end), as pieces.
  FrameSlice Slice(std::size_t start, std::size_t length) const noexcept;
  /// The whole frame as one text; `reserve` (if given) makes its room, so that a caller can ask
  /// for memory suited to a large text.
  std::string Join(ReserveText reserve = nullptr) const;
  /// The same head with `text` as the frame's text.
  FrameText WithText(std::string_view text) const noexcept {
    FrameText frame = *this;
    frame.text_ = text;
    return frame;
  }
  /// Calls `fn(slice)` for every piece of `pieceSize` bytes the frame is cut into, in order.
  template <class Fn>
  void ForEachSlice(std::size_t pieceSize, Fn&& fn) const {
    ForEachPieceStart(Size(), pieceSize, [&](std::size_t start) { fn(Slice(start, pieceSize)); });
  }

 private:
  static constexpr std::string_view kEnd = kFrameEnd;
  char head_[kHeadLength];  // "<!", the ID, the flag
  std::string_view text_;
};

/// Calls `fn(shared, offset, length, first)` for every piece of `pieceSize` bytes that the frame
/// of `frame` with `text` as its text is cut into, in order, as a slice of a text the
/// transport's queues can share: a piece that lies within the text is a slice of `text` itself
/// (nothing copied), one with the head or the end a copy of its own. The pieces are the same
/// as those of the frame joined into one text.
template <class Fn>
void ForEachSharedPiece(const FrameText& frame, const std::shared_ptr<const std::string>& text,
                        std::size_t pieceSize, Fn&& fn) {
  const FrameText whole = frame.WithText(*text);
  ForEachPieceStart(whole.Size(), pieceSize, [&](std::size_t at) {
    const std::size_t length = std::min(pieceSize, whole.Size() - at);
    if (at >= kHeadLength && at + length <= kHeadLength + text->size()) {
      fn(text, at - kHeadLength, length, false);
      return;
    }
    const FrameSlice slice = whole.Slice(at, length);
    auto own = std::make_shared<std::string>();
    own->reserve(length);
    for (std::size_t i = 0; i < slice.count; ++i) own->append(slice.parts[i]);
    fn(std::shared_ptr<const std::string>(std::move(own)), 0, length, at == 0);
  });
}

/// Calls `fn(shared, offset, length, first)` for the pieces of `pieceSize` bytes, shared by the
/// transport's queues, that a frame longer than one piece goes out in: slices of the frame
/// joined once (its room made by `reserve`), or, with `owned` (the host's text, given up, which
/// `frame` views), of that text itself, taken over (ForEachSharedPiece).
template <class Fn>
void ForEachLongFramePiece(const FrameText& frame, std::string* owned, std::size_t pieceSize,
                           ReserveText reserve, Fn&& fn) {
  if (owned != nullptr) {
    ForEachSharedPiece(frame, std::make_shared<const std::string>(std::move(*owned)), pieceSize,
                       fn);
    return;
  }
  const auto whole = std::make_shared<const std::string>(frame.Join(reserve));
  ForEachPieceStart(whole->size(), pieceSize, [&](std::size_t at) {
    fn(whole, at, std::min(pieceSize, whole->size() - at), at == 0);
  });
}

}  // namespace tolvern::detail
