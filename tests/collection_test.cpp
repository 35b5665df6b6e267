// The keyed collection, the error type and values.
#include "tolvern/collection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_matchers.h"
#include "tolvern/value.h"

using tolvern::Collection;
using tolvern::Error;
using tolvern::Value;
using tolvern::ValueList;
namespace errc = tolvern::errc;

TEST(Collection, PositionsAreOneBasedAndShiftOnRemoval) {
  Collection<std::string> c;
  c.Add("a", "A");
  c.Add("b");
  c.Add("c", "C");
  EXPECT_EQ(c.Count(), 3);
  EXPECT_EQ(c.Item(1), "a");
  c.Remove(1);
  EXPECT_EQ(c.Item(1), "b");
  EXPECT_EQ(c.Item("c"), "c");
  c.Add("a2", "a");  // the removed key is free again
  EXPECT_EQ(c.Item(3), "a2");
  EXPECT_TOLVERN_ERROR(c.Item(0), errc::kSubscriptOutOfRange);
  EXPECT_TOLVERN_ERROR(c.Item(4), errc::kSubscriptOutOfRange);
  EXPECT_TOLVERN_ERROR(c.Remove(-1), errc::kSubscriptOutOfRange);
}

TEST(Collection, KeysIgnoreCaseAndAreUnique) {
  Collection<int> c;
  c.Add(1, "Name");
  EXPECT_TOLVERN_ERROR_TEXT(c.Add(2, "NAME"), errc::kDuplicateKey,
                            "This key is already associated with an element of this collection");
  EXPECT_EQ(c.Count(), 1);
  EXPECT_EQ(c.Item("nAmE"), 1);
  EXPECT_TRUE(c.Contains("name"));
  EXPECT_TOLVERN_ERROR_TEXT(c.Item("other"), errc::kInvalidCall,
                            "Invalid procedure call or argument");
  EXPECT_TOLVERN_ERROR(c.Remove("1"), errc::kInvalidCall);  // a text is always a key
}

// Large collections switch to a hash index; lookups, removals and positions must still agree.
TEST(Collection, IndexedLookupStaysConsistentThroughRemovals) {
  Collection<int> c;
  for (int i = 0; i < 100; ++i) c.Add(i, "k" + std::to_string(i));
  c.Remove("K10");
  c.Remove(1);
  EXPECT_EQ(c.Count(), 98);
  EXPECT_FALSE(c.Contains("k10"));
  EXPECT_FALSE(c.Contains("k0"));
  for (int i = 1; i < 100; ++i) {
    if (i == 10) continue;
    EXPECT_EQ(c.Item("K" + std::to_string(i)), i);
  }
  EXPECT_EQ(c.Item(9), 9);
  EXPECT_EQ(c.Item(10), 11);
  EXPECT_TOLVERN_ERROR(c.Add(5, "k5"), errc::kDuplicateKey);
  std::vector<int> seen(c.begin(), c.end());
  EXPECT_EQ(seen.size(), 98u);
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(seen.back(), 99);
}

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

TEST(Value, TextOfEachKind) {
  struct Case {
    Value value;
    std::string text;
  };
  const Case cases[] = {
      {"a", "a"},   {std::string("b"), "b"}, {12, "12"},      {-7L, "-7"},    {2.5, "2.5"},
      {0.1, "0.1"}, {0.1f, "0.1"},           {1e21, "1e+21"}, {true, "True"}, {false, "False"},
      {Value(), ""}};
  for (const auto& c : cases) {
    EXPECT_FALSE(c.value.IsList());
    EXPECT_EQ(c.value.Text(), c.text);
  }
  Value list = ValueList{"a", 12};
  ASSERT_TRUE(list.IsList());
  EXPECT_EQ(list.List().size(), 2u);
  EXPECT_EQ(list.List()[1].Text(), "12");
}
