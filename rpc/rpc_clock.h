// The clock of the call identity: seconds since local midnight in single precision, and the
// digits SetRPCID takes from it. ScopedClockOverride fixes the clock for the tests.
#pragma once

#include <optional>
#include <string>

namespace tolvern::detail {

/// Seconds since local midnight, single precision (or this thread's override).
float SecondsSinceMidnight();

/// The clock reading as SetRPCID writes it: decimal, rounded to seven significant digits,
/// never in exponent notation, trailing fraction zeros and a bare decimal point dropped, and
/// then every "." removed. 45296.52 gives "4529652", 100 gives "100".
std::string FormatClockDigits(float seconds);

/// While it lives, SecondsSinceMidnight on this thread returns `seconds`.
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(float seconds);
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

 private:
  std::optional<float> previous_;
};

}  // namespace tolvern::detail
