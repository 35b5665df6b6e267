// A message's frame as its parts, "<!" + five-digit ID + broadcast flag, then the text, then
// "!>", so that a sender can hand them to the transport without first joining them into one
// text (a large message is then copied once on its way out, not three times).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvern::detail {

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

  /// Bytes of the whole frame.
  std::size_t Size() const noexcept { return sizeof head_ + text_.size() + kEnd.size(); }
  /// Bytes [start, start + length) of the frame (clipped at its end), as pieces.
  FrameSlice Slice(std::size_t start, std::size_t length) const noexcept;
  /// The whole frame as one text.
  std::string Join() const;

 private:
  static constexpr std::string_view kEnd = "!>";
  char head_[8];  // "<!", the ID, the flag
  std::string_view text_;
};

}  // namespace tolvern::detail
