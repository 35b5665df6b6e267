// The writers' read-back property: random texts over a separator's characters, and the check
// that a writer gives the plain joined text exactly when that text reads back unchanged and
// refuses (error 5) otherwise.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "tolvern/error.h"

// Up to `most` characters drawn from `alphabet`.
inline std::string RandomText(std::mt19937& random, std::string_view alphabet, int most) {
  std::string text;
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  for (int n = std::uniform_int_distribution<int>(0, most)(random); n > 0; --n)
    text.push_back(alphabet[pick(random)]);
  return text;
}

// How often a property run wrote and refused, so a test can show it met both outcomes.
struct ReadBackTally {
  int written = 0;
  int refused = 0;
};

// `write()` must return `plain` when `readsBack`, and raise error 5 when not.
template <class Write>
void ExpectWrittenExactlyWhenReadsBack(Write&& write, const std::string& plain, bool readsBack,
                                       ReadBackTally& tally) {
  try {
    EXPECT_EQ(write(), plain);
    EXPECT_TRUE(readsBack) << "written, but does not read back: " << plain;
    ++tally.written;
  } catch (const tolvern::Error& e) {
    EXPECT_EQ(e.Number(), tolvern::errc::kInvalidCall) << e.Description();
    EXPECT_FALSE(readsBack) << "refused, but reads back: " << plain;
    ++tally.refused;
  }
}
