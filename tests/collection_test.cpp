// The keyed collection: positions, keys, removals, the index of large collections, and how
// often its items move.
#include "tolvern/collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/error_matchers.h"

using tolvern::Collection;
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

namespace {

// A plain model of the collection: items in order, each with its key or none.
struct Model {
  struct Entry {
    int item;
    std::optional<std::string> key;
  };
  std::vector<Entry> entries;

  std::ptrdiff_t Find(const std::string& key) const {
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (entries[i].key && tolvern::detail::KeysEqual(*entries[i].key, key))
        return static_cast<std::ptrdiff_t>(i);
    return -1;
  }
};

void ExpectSame(const Collection<int>& c, const Model& m, const char* step) {
  ASSERT_EQ(c.Count(), static_cast<int32_t>(m.entries.size())) << step;
  std::vector<int> items(c.begin(), c.end());
  std::vector<int> expected;
  for (const auto& e : m.entries) expected.push_back(e.item);
  ASSERT_EQ(items, expected) << step;
  for (std::size_t i = 0; i < m.entries.size(); ++i) {
    ASSERT_EQ(c.Item(static_cast<int32_t>(i + 1)), m.entries[i].item) << step << " at " << i + 1;
    if (m.entries[i].key) {
      ASSERT_EQ(c.Item(*m.entries[i].key), m.entries[i].item) << step;
    }
  }
}

}  // namespace

// Random adds and removals of every kind, through the small size and far past it, agree with a
// plain model at every step: order, positions after removals, keys freed and taken again,
// iteration, copies and moves.
TEST(Collection, AgreesWithAPlainModelThroughRandomAddsAndRemovals) {
  std::mt19937 random(20240917);
  auto pick = [&](int most) { return std::uniform_int_distribution<int>(0, most)(random); };
  for (const int most : {6, 40, 600}) {
    SCOPED_TRACE(most);
    Collection<int> c;
    Model m;
    int next = 0;
    for (int step = 0; step < 4000; ++step) {
      const int size = static_cast<int>(m.entries.size());
      // Grows towards `most`, then hovers about it.
      const int adding = size < most ? 55 : 35;
      const int what = pick(99);
      if (what < adding || size == 0) {  // add, a key on most
        const int item = next++;
        if (pick(3) != 0) {
          // Keys differ from earlier ones in case only now and then, so some collide.
          std::string key = "k" + std::to_string(pick(most * 2));
          if (pick(1)) key[0] = 'K';
          if (m.Find(key) >= 0) {
            EXPECT_TOLVERN_ERROR(c.Add(item, key), errc::kDuplicateKey);
          } else {
            c.Add(item, key);
            m.entries.push_back({item, key});
          }
        } else {
          c.Add(item);
          m.entries.push_back({item, std::nullopt});
        }
      } else if (what < adding + 20) {  // remove at a position, often the first or the last
        const int choice = pick(4);
        const int position = choice == 0 ? 1 : choice == 1 ? size : 1 + pick(size - 1);
        c.Remove(position);
        m.entries.erase(m.entries.begin() + (position - 1));
      } else if (what < adding + 40) {  // remove by key, present or not
        const std::string key = "K" + std::to_string(pick(most * 2));
        const std::ptrdiff_t at = m.Find(key);
        if (at < 0) {
          EXPECT_TOLVERN_ERROR(c.Remove(key), errc::kInvalidCall);
        } else {
          c.Remove(key);
          m.entries.erase(m.entries.begin() + at);
        }
      } else if (what < adding + 42) {  // a sweep of some items
        const int modulus = 2 + pick(most / 10 + 10);
        const int32_t removed = c.RemoveIf([&](int item) { return item % modulus == 0; });
        const auto before = m.entries.size();
        m.entries.erase(
            std::remove_if(m.entries.begin(), m.entries.end(),
                           [&](const Model::Entry& e) { return e.item % modulus == 0; }),
            m.entries.end());
        EXPECT_EQ(removed, static_cast<int32_t>(before - m.entries.size()));
      } else if (what < adding + 43) {  // a copy stays apart from its original
        Collection<int> copy = c;
        ExpectSame(copy, m, "copy");
        if (copy.Count() > 0) copy.Remove(1);
        copy.Add(-1, "only in the copy");
        EXPECT_FALSE(c.Contains("only in the copy"));
      } else if (what < adding + 44) {  // moved away and back
        Collection<int> moved = std::move(c);
        EXPECT_EQ(c.Count(), 0);  // NOLINT: a moved-from collection is empty and usable
        c.Add(-2, "k0");
        c = std::move(moved);
      }
      if (step % 16 == 0 || size < 20) ExpectSame(c, m, "step");
      if (HasFatalFailure()) return;
    }
    ExpectSame(c, m, "end");
  }
}

// An item that counts how often it is moved or copied.
struct Counted {
  static inline int64_t moves = 0;
  int id = 0;
  explicit Counted(int i) : id(i) {}
  Counted(const Counted& o) : id(o.id) { ++moves; }
  Counted(Counted&& o) noexcept : id(o.id) { ++moves; }
  Counted& operator=(const Counted& o) {
    id = o.id;
    ++moves;
    return *this;
  }
  Counted& operator=(Counted&& o) noexcept {
    id = o.id;
    ++moves;
    return *this;
  }
};

// Removal costs what it removes, not the collection's size: removing entries from the middle
// of a large collection (by key, by position, and one at a time by RemoveIf, as the registry's
// sweep does) moves a few items per removal on average, not the half of the collection behind
// the removed one.
TEST(Collection, RemovalMovesAFewItemsNotTheCollection) {
  constexpr int kSize = 4000;
  constexpr int kRemovals = 3 * kSize;  // the gaps are closed now and then on the way
  auto key = [](int i) { return "127.0.0.1:-" + std::to_string(10000 + i); };
  for (const int kind : {0, 1, 2}) {
    SCOPED_TRACE(kind);
    Collection<Counted> c;
    for (int i = 0; i < kSize; ++i) c.Add(Counted(i), key(i));
    c.Reserve(kSize + kRemovals + 1);
    Counted::moves = 0;
    for (int n = kSize; n < kSize + kRemovals; ++n) {
      const int victim = n - kSize / 2;  // about the middle: half the collection lies behind it
      if (kind == 0) c.Remove(key(victim));
      if (kind == 1) c.Remove(kSize / 2);
      if (kind == 2) {
        EXPECT_EQ(c.RemoveIf([&](const Counted& x) { return x.id == victim; }), 1);
      }
      c.Add(Counted(n), key(n));
    }
    // Each Add moves its item in twice (into the argument and into place); the rest is what the
    // removals moved.
    const int64_t removalMoves = Counted::moves - 2 * kRemovals;
    EXPECT_LE(removalMoves, 4 * kRemovals) << "moves per removal: " << removalMoves / kRemovals;
    ASSERT_EQ(c.Count(), kSize);
    EXPECT_EQ(c.Item(1).id, 0);
    EXPECT_EQ(c.Item(kSize).id, kSize + kRemovals - 1);
    EXPECT_EQ(c.Item(key(kSize + kRemovals - 1)).id, kSize + kRemovals - 1);
  }
}

// A removed item is released at once, whatever way it goes, in a small and a large collection.
TEST(Collection, RemovedItemsAreReleasedAtOnce) {
  for (const int size : {6, 100}) {
    SCOPED_TRACE(size);
    Collection<std::shared_ptr<int>> c;
    std::vector<std::weak_ptr<int>> watch;
    for (int i = 0; i < size; ++i) {
      auto item = std::make_shared<int>(i);
      watch.push_back(item);
      c.Add(std::move(item), "k" + std::to_string(i));
    }
    c.Remove(2);
    EXPECT_TRUE(watch[1].expired());
    c.Remove("K2");
    EXPECT_TRUE(watch[2].expired());
    EXPECT_EQ(c.RemoveIf([](const std::shared_ptr<int>& p) { return *p == 3; }), 1);
    EXPECT_TRUE(watch[3].expired());
    EXPECT_FALSE(watch[0].expired());
    EXPECT_EQ(*c.Item(2), 4);  // the ones behind moved up
  }
}

// If the judgement throws part way, what it judged true so far is gone and the rest stays, in
// order, in a small and a large collection.
TEST(Collection, RemoveIfThatThrowsKeepsWhatItHadNotJudged) {
  for (const int size : {6, 50}) {
    SCOPED_TRACE(size);
    Collection<int> c;
    for (int i = 0; i < size; ++i) c.Add(i, "k" + std::to_string(i));
    int judged = 0;
    EXPECT_THROW(c.RemoveIf([&](int item) {
      if (++judged == 5) throw std::runtime_error("host");
      return item % 2 == 0;
    }),
                 std::runtime_error);
    std::vector<int> expected = {1, 3};
    for (int i = 4; i < size; ++i) expected.push_back(i);
    EXPECT_EQ(std::vector<int>(c.begin(), c.end()), expected);
    EXPECT_FALSE(c.Contains("k2"));
    EXPECT_EQ(c.Item("k4"), 4);
    EXPECT_EQ(c.Item(3), 4);
  }
}

// ChangeCount grows with every operation that may change the items or keys, for small and
// large collections, and stays put through reads; a copy starts afresh.
TEST(Collection, ChangeCountGrowsWithEveryChangeAndOnlyThen) {
  for (const int size : {3, 40}) {
    SCOPED_TRACE(size);
    Collection<int> c;
    for (int i = 0; i < size; ++i) c.Add(i, "k" + std::to_string(i));
    const Collection<int>& view = c;
    const struct {
      const char* what;
      std::function<void()> run;
      bool changes;
    } steps[] = {
        {"Contains", [&] { (void)c.Contains("k1"); }, false},
        {"const Item",
         [&] {
           (void)view.Item(1);
           (void)view.Item("k1");
         },
         false},
        {"Count and iteration",
         [&] {
           for (int v : c) (void)v;
           (void)c.Count();
         },
         false},
        {"Add", [&] { c.Add(100); }, true},
        {"Add with a key", [&] { c.Add(101, "new"); }, true},
        {"writable Item", [&] { c.Item(1) = 7; }, true},
        {"writable Item by key", [&] { c.Item("new") = 8; }, true},
        {"Remove", [&] { c.Remove(1); }, true},
        {"Remove by key", [&] { c.Remove("new"); }, true},
        {"RemoveIf that removes", [&] { c.RemoveIf([](int v) { return v == 2; }); }, true},
        {"RemoveIf that removes nothing", [&] { c.RemoveIf([](int) { return false; }); }, false},
        {"assignment", [&] { c = Collection<int>(); }, true},
    };
    for (const auto& step : steps) {
      const uint64_t before = c.ChangeCount();
      step.run();
      EXPECT_EQ(c.ChangeCount() != before, step.changes) << step.what;
    }
    Collection<int> source;
    source.Add(1);
    const uint64_t sourceBefore = source.ChangeCount();
    Collection<int> moved(std::move(source));
    // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from collection is emptied
    EXPECT_NE(source.ChangeCount(), sourceBefore);
  }
}
