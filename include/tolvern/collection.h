// An ordered, 1-based list of items, each optionally stored under a case-insensitive text key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tolvern/error.h"

namespace tolvern {

namespace detail {
inline char FoldAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

inline bool KeysEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

struct KeyHash {
  std::size_t operator()(const std::string& key) const noexcept {
    std::size_t h = 1469598103934665603ull;  // FNV-1a over the folded bytes
    for (char c : key) h = (h ^ static_cast<unsigned char>(FoldAscii(c))) * 1099511628211ull;
    return h;
  }
};
struct KeyEqual {
  bool operator()(const std::string& a, const std::string& b) const { return KeysEqual(a, b); }
};

/// A count of changes that is not part of a collection's value: a copy starts at 0, and
/// assigning a whole collection counts as one more change of the collection assigned to.
class ChangeCount {
 public:
  ChangeCount() = default;
  ChangeCount(const ChangeCount&) noexcept {}
  ChangeCount& operator=(const ChangeCount&) noexcept {
    ++count_;
    return *this;
  }
  ~ChangeCount() = default;
  void Note() noexcept { ++count_; }
  uint64_t Value() const noexcept { return count_; }

 private:
  uint64_t count_ = 0;
};
}  // namespace detail

/// Ordered collection, positions 1 to Count(). Keys are unique within the collection and compared
/// without regard to ASCII case; a key is fixed when its item is added. Errors: adding under a
/// present key raises 457, a missing key 5, a position outside 1..Count() 9. Key lookup is O(1).
template <class T>
class Collection {
  struct Entry {
    T item;
    std::string key;
    bool keyed;
  };
  // Small collections (a data row's few columns) are searched directly; the hash index is built
  // once the collection grows past this size.
  static constexpr std::size_t kIndexThreshold = 8;

 public:
  /// Iterates the items in order, yielding const T&.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    const_iterator() = default;
    explicit const_iterator(typename std::vector<Entry>::const_iterator it) : it_(it) {}
    reference operator*() const { return it_->item; }
    pointer operator->() const { return &it_->item; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      auto copy = *this;
      ++it_;
      return copy;
    }
    bool operator==(const const_iterator& o) const { return it_ == o.it_; }
    bool operator!=(const const_iterator& o) const { return it_ != o.it_; }

   private:
    typename std::vector<Entry>::const_iterator it_;
  };

  /// Appends an item without a key.
  void Add(T item) {
    entries_.push_back(Entry{std::move(item), std::string(), false});
    changes_.Note();
  }

  /// Appends an item under `key`; raises 457 and adds nothing when the key is present.
  void Add(T item, const std::string& key) {
    if (Find(key) != npos) throw Error::Standard(errc::kDuplicateKey);
    entries_.push_back(Entry{std::move(item), key, true});
    changes_.Note();
    if (!index_.empty()) {
      index_.emplace(key, entries_.size() - 1);
    } else if (entries_.size() > kIndexThreshold) {
      RebuildIndex();
    }
  }

  /// The item at 1-based `index`; raises 9 outside 1..Count(). The writable form counts as a
  /// change (see ChangeCount()).
  const T& Item(int32_t index) const { return entries_[Position(index)].item; }
  T& Item(int32_t index) {
    T& item = entries_[Position(index)].item;
    changes_.Note();
    return item;
  }

  /// The item stored under `key` (case-insensitive); raises 5 when there is none.
  const T& Item(const std::string& key) const { return entries_[KeyPosition(key)].item; }
  T& Item(const std::string& key) {
    T& item = entries_[KeyPosition(key)].item;
    changes_.Note();
    return item;
  }

  /// The number of items.
  int32_t Count() const noexcept { return static_cast<int32_t>(entries_.size()); }
  /// Makes room for `count` items in all, so that adding up to that many does not reallocate.
  void Reserve(std::size_t count) { entries_.reserve(count); }
  /// Whether an item is stored under `key` (without regard to case). Never raises.
  bool Contains(const std::string& key) const { return Find(key) != npos; }
  /// Grows with every change: Add, Remove, RemoveIf, assigning the whole collection, and each
  /// writable Item (its item may be replaced through the reference). Equal readings mean the
  /// items and keys have not changed in between, so a reader may keep what it derived from them.
  uint64_t ChangeCount() const noexcept { return changes_.Value(); }

  /// Removes the item at `index`; the items behind it move up one position. Raises 9.
  void Remove(int32_t index) { Erase(Position(index)); }
  /// Removes the item under `key`, freeing the key. Raises 5.
  void Remove(const std::string& key) { Erase(KeyPosition(key)); }

  /// Removes every item for which `pred(item)` is true, judging each item once, in order, and
  /// keeping the order of the rest; returns how many went. One pass, so removing many items of
  /// a large collection costs no more than removing one. If `pred` throws, the items judged
  /// true so far are removed and the others stay.
  template <class Pred>
  int32_t RemoveIf(Pred pred) {
    std::size_t kept = 0;
    std::size_t next = 0;
    auto keep = [&](std::size_t i) {
      if (kept != i) entries_[kept] = std::move(entries_[i]);
      ++kept;
    };
    try {
      for (; next < entries_.size(); ++next)
        if (!pred(static_cast<const T&>(entries_[next].item))) keep(next);
    } catch (...) {
      for (; next < entries_.size(); ++next) keep(next);
      Truncate(kept);
      throw;
    }
    const std::size_t removed = entries_.size() - kept;
    Truncate(kept);
    return static_cast<int32_t>(removed);
  }

  /// The items in order.
  const_iterator begin() const { return const_iterator(entries_.begin()); }
  const_iterator end() const { return const_iterator(entries_.end()); }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  std::size_t Position(int32_t index) const {
    if (index < 1 || static_cast<std::size_t>(index) > entries_.size())
      throw Error::Standard(errc::kSubscriptOutOfRange);
    return static_cast<std::size_t>(index) - 1;
  }

  std::size_t KeyPosition(const std::string& key) const {
    std::size_t pos = Find(key);
    if (pos == npos) throw Error::Standard(errc::kInvalidCall);
    return pos;
  }

  std::size_t Find(const std::string& key) const {
    if (!index_.empty()) {
      auto it = index_.find(key);
      return it == index_.end() ? npos : it->second;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].keyed && detail::KeysEqual(entries_[i].key, key)) return i;
    return npos;
  }

  void Erase(std::size_t pos) {
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(pos));
    changes_.Note();
    if (!index_.empty()) RebuildIndex();
  }

  void Truncate(std::size_t size) {
    if (size == entries_.size()) return;
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(size), entries_.end());
    changes_.Note();
    if (!index_.empty()) RebuildIndex();
  }

  void RebuildIndex() {
    index_.clear();
    if (entries_.size() <= kIndexThreshold) return;
    index_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].keyed) index_.emplace(entries_[i].key, i);
  }

  std::vector<Entry> entries_;
  std::unordered_map<std::string, std::size_t, detail::KeyHash, detail::KeyEqual> index_;
  detail::ChangeCount changes_;
};

}  // namespace tolvern
