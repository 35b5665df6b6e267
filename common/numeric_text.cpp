// GetNumericText and the exact conversion of its result to a 32-bit integer.
#include "common/numeric_text.h"

#include <cstddef>
#include <cstdint>

#include "common/text.h"
#include "tolvern/error.h"

namespace tolvern::detail {
namespace {

bool IsDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// The parts of a number: [sign] integer digits [. fraction digits] [e|E [sign] exponent digits].
struct NumberParts {
  bool negative = false;
  std::string_view integer;
  std::string_view fraction;
  bool exponentNegative = false;
  std::string_view exponent;
};

// Splits `text` (already trimmed) into its parts; false when it is not a number.
bool SplitNumber(std::string_view text, NumberParts& parts) noexcept {
  std::size_t i = 0;
  const std::size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-')) parts.negative = text[i++] == '-';
  std::size_t start = i;
  while (i < n && IsDigit(text[i])) ++i;
  parts.integer = text.substr(start, i - start);
  if (i < n && text[i] == '.') {
    start = ++i;
    while (i < n && IsDigit(text[i])) ++i;
    parts.fraction = text.substr(start, i - start);
  }
  if (parts.integer.empty() && parts.fraction.empty()) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) parts.exponentNegative = text[i++] == '-';
    start = i;
    while (i < n && IsDigit(text[i])) ++i;
    parts.exponent = text.substr(start, i - start);
    if (parts.exponent.empty()) return false;
  }
  return i == n;
}

}  // namespace

std::string_view GetNumericText(std::string_view text) noexcept {
  const std::string_view trimmed = detail::TrimSpaces(text);
  NumberParts parts;
  return SplitNumber(trimmed, parts) ? trimmed : std::string_view("0");
}

bool TryNumericTextToInt32(std::string_view numericText, int32_t& value) noexcept {
  value = 0;
  NumberParts parts;
  if (!SplitNumber(detail::TrimSpaces(numericText), parts)) return true;

  // The value is the digits (integer and fraction side by side) times 10^scale. Exponents
  // beyond any possible effect are clamped so the arithmetic cannot overflow.
  constexpr int64_t kClamp = 1000000000;
  int64_t exponent = 0;
  for (char c : parts.exponent) {
    exponent = exponent * 10 + (c - '0');
    if (exponent > kClamp) exponent = kClamp;
  }
  if (parts.exponentNegative) exponent = -exponent;
  const int64_t scale = exponent - static_cast<int64_t>(parts.fraction.size());

  // Digit k of the integer and fraction digits side by side; 0 outside them.
  const int64_t count = static_cast<int64_t>(parts.integer.size() + parts.fraction.size());
  const int64_t integerCount = static_cast<int64_t>(parts.integer.size());
  const auto at = [&](int64_t k) -> int {
    if (k < 0 || k >= count) return 0;
    const char c = k < integerCount ? parts.integer[static_cast<std::size_t>(k)]
                                    : parts.fraction[static_cast<std::size_t>(k - integerCount)];
    return c - '0';
  };
  int64_t first = 0;  // the first significant digit
  while (first < count && at(first) == 0) ++first;
  if (first == count) return true;

  // Digits below `point` form the whole part, the others the fraction.
  const int64_t point = count + scale;
  if (point - first > 10) return false;
  int64_t whole = 0;
  for (int64_t k = first; k < point; ++k) whole = whole * 10 + at(k);

  // Round to nearest, a half to even: the first fraction digit, and whether any digit after it
  // is not zero.
  const int roundDigit = at(point);
  bool more = false;
  for (int64_t k = (point < 0 ? 0 : point + 1); k < count && !more; ++k) more = at(k) != 0;
  if (roundDigit > 5 || (roundDigit == 5 && (more || whole % 2 != 0))) ++whole;

  if (parts.negative) whole = -whole;
  if (whole < INT32_MIN || whole > INT32_MAX) return false;
  value = static_cast<int32_t>(whole);
  return true;
}

int32_t NumericTextToInt32(std::string_view numericText) {
  int32_t value = 0;
  if (!TryNumericTextToInt32(numericText, value)) throw Error::Standard(errc::kOverflow);
  return value;
}

}  // namespace tolvern::detail
