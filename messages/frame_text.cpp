/*
 * Builds and checks outgoing frames without copying the message text. A FrameText owns only its
 * eight head bytes and views the text, so slices point into both and must not outlive either. The
 * two checks are separate from the constructors, which test just the ID field.
 */
#include "messages/frame_text.h"

#include <algorithm>

#include "tolvern/error.h"

namespace tolvern::detail {

FrameText::FrameText(int32_t id, bool broadcast, std::string_view text) : text_(text) {
  // The reader takes exactly five characters: a wider or negative ID would read back as another
  // message (or a text shifted by a digit).
  if (id < 0 || id > kMaxFrameID) throw Error::Standard(errc::kOverflow);
  head_[0] = '<';
  head_[1] = '!';
  // Fills the digits from the right, padding with zeros: 1234 gives "01234".
  for (int k = 6; k >= 2; --k, id /= 10) head_[k] = static_cast<char>('0' + id % 10);
  head_[7] = broadcast ? '1' : '0';
}

FrameText::FrameText(std::string_view idField, bool broadcast, std::string_view text)
    : text_(text) {
  // A shorter field would leave head bytes unset.
  if (idField.size() != kIdLength) throw Error::Standard(errc::kInvalidCall);
  head_[0] = '<';
  head_[1] = '!';
  idField.copy(head_ + kFrameStart.size(), kIdLength);
  head_[7] = broadcast ? '1' : '0';
}

// A text ending in "!" passes: in "!!>" the first "!>" is still the real end.
void CheckMessageText(std::string_view text) {
  if (text.find(kFrameEnd) != std::string_view::npos)
    throw Error(errc::kInvalidCall, "Tolvern",
                "Invalid procedure call or argument: the message text contains the frame end "
                "\"!>\", which would cut its frame on arrival");
}

// Sets no upper bound: 100000 passes here and is refused by the FrameText constructor.
void CheckMessageID(int32_t id) {
  if (id != 1 && id < 1001)
    throw Error(errc::kReservedMessageID, "Tolvern.DLL",
                "System message ID is reserved from 1 to 1000.  The system message ID you have "
                "entered has not yet been implemented");
}

FrameSlice FrameText::Slice(std::size_t start, std::size_t length) const noexcept {
  const std::string_view whole[3] = {std::string_view(head_, sizeof head_), text_, kEnd};
  FrameSlice slice;
  // Clipping the length before adding keeps a huge `length` from overflowing; a `start` past the
  // end yields no parts.
  std::size_t end = start + std::min(length, Size() - std::min(start, Size()));
  std::size_t at = 0;  // where the part begins in the frame
  for (const std::string_view part : whole) {
    const std::size_t from = std::max(start, at);
    const std::size_t to = std::min(end, at + part.size());
    // With a 5-byte text, Slice(6, 4) gives head bytes 6-7, then two text bytes.
    if (from < to) slice.parts[slice.count++] = part.substr(from - at, to - from);
    at += part.size();
  }
  return slice;
}

std::string FrameText::Join(ReserveText reserve) const {
  std::string frame;
  Reserve(frame, Size(), reserve);
  frame.append(head_, sizeof head_).append(text_).append(kEnd);
  return frame;
}

}  // namespace tolvern::detail
