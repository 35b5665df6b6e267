// The error type: its fields, and the trail of operations its description gathers.
#include "tolvern/error.h"

#include <gtest/gtest.h>

#include <stdexcept>

using tolvern::Error;
namespace errc = tolvern::errc;

TEST(Error, SuffixesAccumulateInnermostFirst) {
  try {
    tolvern::Traced("Outer.Op", [] {
      tolvern::Traced("Inner.Op", [] { throw Error::Standard(errc::kObjectNotSet); });
    });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), errc::kObjectNotSet);
    EXPECT_EQ(e.Source(), "Tolvern");
    EXPECT_EQ(e.Description(),
              "Object variable or With block variable not set - Tolvern.DLL->Inner.Op() - "
              "Tolvern.DLL->Outer.Op()");
    EXPECT_STREQ(e.what(), e.Description().c_str());
  }
  // A host's own exception passes unchanged.
  EXPECT_THROW(tolvern::Traced("X.Y", [] { throw std::logic_error("host"); }), std::logic_error);
}
