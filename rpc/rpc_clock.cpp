// Seconds since local midnight and their digit text for the call identity.
#include "rpc/rpc_clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/local_time.h"

namespace tolvern::detail {
namespace {

thread_local std::optional<float> clockOverride;

// The clock text as FormatClockDigits describes it.
std::string FormatDigits(float seconds) {
  // Seven significant digits and the decimal exponent, e.g. "4.529652e+04".
  char scientific[32];
  std::snprintf(scientific, sizeof scientific, "%.6e", static_cast<double>(seconds));
  // Only the digits and the exponent are read, so the locale's decimal point does not matter.
  const char* p = scientific;
  const bool negative = *p == '-';
  char digits[7];
  int count = 0;
  for (; *p && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9' && count < 7) digits[count++] = *p;
  const int exponent = *p == 'e' ? std::atoi(p + 1) : 0;

  // Plain decimal: the point goes after digit `exponent` (counting from 0).
  std::string text;
  if (exponent < 0) {
    text.assign("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits, 7);
  } else if (exponent >= 6) {
    text.assign(digits, 7).append(static_cast<std::size_t>(exponent - 6), '0');
  } else {
    text.assign(digits, static_cast<std::size_t>(exponent) + 1)
        .append(".")
        .append(digits + exponent + 1, static_cast<std::size_t>(6 - exponent));
  }
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  text.erase(std::remove(text.begin(), text.end(), '.'), text.end());
  if (negative && text != "0") text.insert(text.begin(), '-');
  return text;
}

}  // namespace

float SecondsSinceMidnight() {
  if (clockOverride) return *clockOverride;
  const auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto fraction = now - std::chrono::system_clock::from_time_t(seconds);
  if (fraction < decltype(fraction)::zero()) {  // to_time_t may round up
    --seconds;
    fraction += std::chrono::seconds(1);
  }
  // Local time changes only with the whole second: callers many times a second (one call per
  // RPC) look the zone up once a second, not on every call.
  thread_local std::time_t cachedSecond = -1;
  thread_local int cachedSinceMidnight = 0;
  if (seconds != cachedSecond) {
    int hour = 0, minute = 0, second = 0;
    if (!system::LocalTimeOfDay(seconds, hour, minute, second)) hour = minute = second = 0;
    cachedSecond = seconds;
    cachedSinceMidnight = hour * 3600 + minute * 60 + second;
  }
  const double sinceMidnight =
      cachedSinceMidnight + std::chrono::duration<double>(fraction).count();
  return static_cast<float>(sinceMidnight);
}

std::string FormatClockDigits(float seconds) {
  if (!std::isfinite(seconds)) return "0";
  // The reading changes every few milliseconds while calls are made far more often: the text of
  // the last one is kept.
  thread_local uint32_t cachedBits = 0x7fc00000;  // a NaN, never passed on to the formatting
  thread_local std::string cachedText;
  uint32_t bits = 0;
  std::memcpy(&bits, &seconds, sizeof bits);
  if (bits == cachedBits) return cachedText;
  cachedText = FormatDigits(seconds);
  cachedBits = bits;
  return cachedText;
}

ScopedClockOverride::ScopedClockOverride(float seconds) : previous_(clockOverride) {
  clockOverride = seconds;
}

ScopedClockOverride::~ScopedClockOverride() {
  clockOverride = previous_;
}

}  // namespace tolvern::detail
