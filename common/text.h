// Text helpers shared by the stream formats (data set, RPC, frame) and the endpoints: trimming,
// the refusal of values that would not read back, and the check that a split lands where the
// writer put it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tolvern/error.h"

namespace tolvern::detail {

/// `text` without leading and trailing spaces (only ' ': the formats trim nothing else).
inline std::string_view TrimSpaces(std::string_view text) noexcept {
  std::size_t first = 0;
  std::size_t last = text.size();
  while (first < last && text[first] == ' ') ++first;
  while (last > first && text[last - 1] == ' ') --last;
  return text.substr(first, last - first);
}

inline bool EndsWith(std::string_view text, std::string_view tail) noexcept {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

/// Error 5 raised by a writer for `what` whose written text would not read back, and why.
inline Error ReadBackError(std::string_view what, std::string_view reason) {
  std::string description = "Invalid procedure call or argument: ";
  description.append(what).append(" would not read back: ").append(reason);
  return Error(errc::kInvalidCall, "Tolvern", std::move(description));
}

/// Error 5 raised by a writer for `what` (e.g. "a column name or value") whose written text
/// would not read back because it contains or completes `separator`.
inline Error SeparatorError(std::string_view what, std::string_view separator) {
  std::string reason = "it contains or completes the separator \"";
  reason.append(separator).append("\"");
  return ReadBackError(what, reason);
}

/// True when a reader that splits `text` at `separator` from `from` (leftmost, non-overlapping)
/// makes its next cut at `expected`, the place where the writer put the separator.
inline bool NextCutAt(std::string_view text, std::size_t from, std::string_view separator,
                      std::size_t expected) noexcept {
  return text.find(separator, from) == expected;
}

}  // namespace tolvern::detail
