// Reading numbers out of text: the RPC stream's call number, a frame's message ID and broadcast
// flag, and the client's test whether an address is numeric.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvern::detail {

/// `text` without leading and trailing spaces when it is a number (decimal digits with an
/// optional sign, decimal point and exponent, optionally surrounded by spaces), otherwise "0".
/// The result refers to `text` or to a static "0". Never fails.
std::string_view GetNumericText(std::string_view text) noexcept;

/// The 32-bit integer nearest to the number written in `numericText` (a result of
/// GetNumericText); a half goes to the even neighbour. Raises error 6 (Overflow) outside the
/// 32-bit range. Exact for any length of digits and any exponent.
int32_t NumericTextToInt32(std::string_view numericText);

/// As NumericTextToInt32, but answers false instead of raising when the number is out of range.
bool TryNumericTextToInt32(std::string_view numericText, int32_t& value) noexcept;

}  // namespace tolvern::detail
