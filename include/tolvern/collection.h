// An ordered, 1-based list of items, each optionally stored under a case-insensitive text key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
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
///
/// Removal costs what it removes, not the collection's size: a large collection marks the
/// removed entry's place as free and closes the gaps in one pass once they outnumber the items,
/// so every item is moved a bounded number of times per removal on average. While gaps lie
/// among the items, a position is found through a count of the items per place (a Fenwick
/// tree) in O(log n); the first and the last position, and every position of a collection
/// without gaps inside, stay O(1). Small collections (a data row's few columns) are plain
/// arrays searched directly.
template <class T>
class Collection {
  using Index = std::unordered_map<std::string, std::size_t, detail::KeyHash, detail::KeyEqual>;
  using IndexNode = typename Index::value_type;

  struct Entry {
    std::optional<T> item;      // empty: the place of a removed item, until the gaps are closed
    std::string key;            // while the collection has no index; then the key is in `node`
    IndexNode* node = nullptr;  // the entry's key and place in the index (stable across rehash)
    bool keyed = false;
  };
  using Entries = std::vector<Entry>;

  // Collections up to this size are searched directly; past it they keep the key index and
  // remove by marking places free.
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
    reference operator*() const { return *it_->item; }
    pointer operator->() const { return &*it_->item; }
    const_iterator& operator++() {
      do ++it_;
      while (it_ != end_ && !it_->item);
      return *this;
    }
    const_iterator operator++(int) {
      auto copy = *this;
      ++*this;
      return copy;
    }
    bool operator==(const const_iterator& o) const { return it_ == o.it_; }
    bool operator!=(const const_iterator& o) const { return it_ != o.it_; }

   private:
    friend class Collection;
    using Base = typename Entries::const_iterator;
    const_iterator(Base it, Base end) : it_(it), end_(end) {}
    Base it_{};
    Base end_{};
  };

  Collection() = default;
  Collection(const Collection& other) { CopyFrom(other); }
  Collection(Collection&& other) noexcept { MoveFrom(other); }
  Collection& operator=(const Collection& other) {
    if (this != &other) {
      Collection copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Collection& operator=(Collection&& other) noexcept {
    if (this != &other) {
      Reset();
      MoveFrom(other);
      changes_.Note();
    }
    return *this;
  }
  ~Collection() = default;

  /// Appends an item without a key.
  void Add(T item) { Append(std::move(item), nullptr); }

  /// Appends an item under `key`; raises 457 and adds nothing when the key is present.
  void Add(T item, const std::string& key) {
    if (Find(key) != npos) throw Error::Standard(errc::kDuplicateKey);
    Append(std::move(item), &key);
  }

  /// The item at 1-based `index`; raises 9 outside 1..Count(). The writable form counts as a
  /// change (see ChangeCount()).
  const T& Item(int32_t index) const { return *entries_[Place(index)].item; }
  T& Item(int32_t index) {
    T& item = *entries_[Place(index)].item;
    changes_.Note();
    return item;
  }

  /// The item stored under `key` (case-insensitive); raises 5 when there is none.
  const T& Item(const std::string& key) const { return *entries_[KeyPlace(key)].item; }
  T& Item(const std::string& key) {
    T& item = *entries_[KeyPlace(key)].item;
    changes_.Note();
    return item;
  }

  /// The number of items.
  int32_t Count() const noexcept { return static_cast<int32_t>(live_); }
  /// Makes room for `count` items in all, so that adding up to that many does not reallocate.
  void Reserve(std::size_t count) {
    entries_.reserve(count);
    if (indexed_) index_.reserve(count);
  }
  /// Whether an item is stored under `key` (without regard to case). Never raises.
  bool Contains(const std::string& key) const { return Find(key) != npos; }
  /// Grows with every change: Add, Remove, RemoveIf, assigning the whole collection, and each
  /// writable Item (its item may be replaced through the reference). Equal readings mean the
  /// items and keys have not changed in between, so a reader may keep what it derived from them.
  uint64_t ChangeCount() const noexcept { return changes_.Value(); }

  /// Removes the item at `index`; the items behind it move up one position. Raises 9.
  void Remove(int32_t index) {
    // The item is destroyed last, when the collection is consistent again.
    [[maybe_unused]] T removed = Take(Place(index));
    CloseGapsIfMany();
  }
  /// Removes the item under `key`, freeing the key. Raises 5.
  void Remove(const std::string& key) {
    [[maybe_unused]] T removed = Take(KeyPlace(key));
    CloseGapsIfMany();
  }

  /// Removes every item for which `pred(item)` is true, judging each item once, in order, and
  /// keeping the order of the rest; returns how many went. One pass: it costs a walk over the
  /// items plus what the removed ones cost, so removing many items of a large collection costs
  /// no more than removing each. If `pred` throws, the items judged true so far are removed and
  /// the others stay.
  template <class Pred>
  int32_t RemoveIf(Pred pred) {
    if (!indexed_) return RemoveIfSmall(pred);
    std::size_t removed = 0;
    try {
      // Removing the last item shortens `entries_`; nothing else moves during the pass.
      for (std::size_t place = first_; place < entries_.size(); ++place) {
        if (!entries_[place].item) continue;
        if (!pred(static_cast<const T&>(*entries_[place].item))) continue;
        [[maybe_unused]] T gone = Take(place);
        ++removed;
      }
    } catch (...) {
      CloseGapsIfMany();
      throw;
    }
    CloseGapsIfMany();
    return static_cast<int32_t>(removed);
  }

  /// The items in order.
  const_iterator begin() const {
    return const_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(first_), entries_.end());
  }
  const_iterator end() const { return const_iterator(entries_.end(), entries_.end()); }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The place in entries_ of the item at 1-based `index`.
  std::size_t Place(int32_t index) const {
    if (index < 1 || static_cast<std::size_t>(index) > live_)
      throw Error::Standard(errc::kSubscriptOutOfRange);
    const auto position = static_cast<std::size_t>(index);
    if (inner_ == 0) return first_ + position - 1;
    if (position == live_) return entries_.size() - 1;  // the last place always holds an item
    if (position == 1) return first_;
    return NthPlace(position);
  }

  std::size_t KeyPlace(const std::string& key) const {
    const std::size_t place = Find(key);
    if (place == npos) throw Error::Standard(errc::kInvalidCall);
    return place;
  }

  std::size_t Find(const std::string& key) const {
    if (indexed_) {
      const auto it = index_.find(key);
      return it == index_.end() ? npos : it->second;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].keyed && detail::KeysEqual(entries_[i].key, key)) return i;
    return npos;
  }

  void Append(T&& item, const std::string* key) {
    const std::size_t place = entries_.size();
    entries_.push_back(Entry{std::optional<T>(std::move(item)), std::string(), nullptr, false});
    Entry& entry = entries_.back();
    try {
      if (key) {
        if (indexed_) {
          entry.node = &*index_.emplace(*key, place).first;
        } else {
          entry.key = *key;
        }
        entry.keyed = true;
      }
      if (!counts_.empty()) AppendCount();
    } catch (...) {
      if (entry.node) index_.erase(index_.find(entry.node->first));
      entries_.pop_back();
      throw;
    }
    ++live_;
    changes_.Note();
    if (!indexed_ && entries_.size() > kIndexThreshold) BuildIndex();
  }

  // Moves the small collection's keys into a new index. All or nothing: if it fails, the
  // collection stays small and searched directly.
  void BuildIndex() {
    Index index;
    index.reserve(entries_.size() * 2);
    std::vector<IndexNode*> nodes(entries_.size(), nullptr);
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].keyed) nodes[i] = &*index.emplace(entries_[i].key, i).first;
    index_ = std::move(index);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      entries_[i].node = nodes[i];
      std::string().swap(entries_[i].key);
    }
    indexed_ = true;
  }

  // Takes the item out of `place` and frees the place and its key.
  T Take(std::size_t place) {
    changes_.Note();
    if (!indexed_) {  // small: the array closes up at once
      T item = std::move(*entries_[place].item);
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(place));
      --live_;
      return item;
    }
    Entry& entry = entries_[place];
    T item = std::move(*entry.item);
    entry.item.reset();
    if (entry.node) index_.erase(index_.find(entry.node->first));
    entry.node = nullptr;
    entry.keyed = false;
    --live_;
    if (live_ == 0) {
      Reset();
      return item;
    }
    if (!counts_.empty()) AddCount(place, -1);
    if (place + 1 == entries_.size()) {
      // The last place: it and the free places before it go, so the last always holds an item.
      entries_.pop_back();
      if (!counts_.empty()) counts_.pop_back();
      while (!entries_.back().item) {
        entries_.pop_back();
        if (!counts_.empty()) counts_.pop_back();
        --inner_;
      }
    } else if (place == first_) {
      // The first place: the free places behind it now lead.
      ++first_;
      while (!entries_[first_].item) {
        ++first_;
        --inner_;
      }
    } else {
      if (counts_.empty()) BuildCounts();
      ++inner_;
    }
    if (inner_ == 0 && !counts_.empty()) std::vector<uint32_t>().swap(counts_);
    return item;
  }

  // Closes the gaps once they outnumber the items: the items move to the front, in order.
  void CloseGapsIfMany() {
    if (first_ + inner_ <= live_) return;
    std::size_t to = 0;
    for (std::size_t from = first_; from < entries_.size(); ++from) {
      if (!entries_[from].item) continue;
      if (to != from) entries_[to] = std::move(entries_[from]);
      if (entries_[to].node) entries_[to].node->second = to;
      ++to;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(to), entries_.end());
    first_ = 0;
    inner_ = 0;
    std::vector<uint32_t>().swap(counts_);
  }

  template <class Pred>
  int32_t RemoveIfSmall(Pred& pred) {
    std::size_t kept = 0;
    std::size_t next = 0;
    auto keep = [&](std::size_t i) {
      if (kept != i) entries_[kept] = std::move(entries_[i]);
      ++kept;
    };
    auto truncate = [&] {
      if (kept != entries_.size()) changes_.Note();
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
      live_ = kept;
    };
    try {
      for (; next < entries_.size(); ++next)
        if (!pred(static_cast<const T&>(*entries_[next].item))) keep(next);
    } catch (...) {
      for (; next < entries_.size(); ++next) keep(next);
      truncate();
      throw;
    }
    const std::size_t removed = entries_.size() - kept;
    truncate();
    return static_cast<int32_t>(removed);
  }

  // ---- The count of items per place (a Fenwick tree, 1-based), kept while gaps lie inside ----

  void BuildCounts() {
    const std::size_t n = entries_.size();
    counts_.assign(n + 1, 0);
    for (std::size_t i = 1; i <= n; ++i) {
      if (entries_[i - 1].item) ++counts_[i];
      const std::size_t parent = i + (i & (~i + 1));
      if (parent <= n) counts_[parent] += counts_[i];
    }
  }

  // Items in places 0 .. end-1.
  uint32_t CountBefore(std::size_t end) const {
    uint32_t sum = 0;
    for (std::size_t i = end; i > 0; i -= i & (~i + 1)) sum += counts_[i];
    return sum;
  }

  // Extends the counts by the place just appended, which holds an item.
  void AppendCount() {
    const std::size_t i = entries_.size();  // its 1-based number
    const std::size_t low = i & (~i + 1);
    const uint32_t value = 1 + CountBefore(i - 1) - CountBefore(i - low);
    counts_.push_back(value);
  }

  void AddCount(std::size_t place, int delta) {
    for (std::size_t i = place + 1; i < counts_.size(); i += i & (~i + 1))
      counts_[i] = static_cast<uint32_t>(static_cast<int64_t>(counts_[i]) + delta);
  }

  // The place of the `n`th item (1-based).
  std::size_t NthPlace(std::size_t n) const {
    const std::size_t size = counts_.size() - 1;
    std::size_t step = 1;
    while (step * 2 <= size) step *= 2;
    std::size_t place = 0;
    for (; step > 0; step /= 2) {
      if (place + step <= size && counts_[place + step] < n) {
        place += step;
        n -= counts_[place];
      }
    }
    return place;
  }

  void Reset() noexcept {
    entries_.clear();
    index_.clear();
    std::vector<uint32_t>().swap(counts_);
    indexed_ = false;
    live_ = 0;
    first_ = 0;
    inner_ = 0;
  }

  void CopyFrom(const Collection& other) {
    entries_.reserve(other.live_);
    for (const Entry& entry : other.entries_) {
      if (!entry.item) continue;
      if (!entry.keyed) {
        Append(T(*entry.item), nullptr);
      } else {
        Append(T(*entry.item), entry.node ? &entry.node->first : &entry.key);
      }
    }
  }

  void MoveFrom(Collection& other) noexcept {
    // Moving the containers keeps their elements where they are, so the nodes stay valid.
    entries_ = std::move(other.entries_);
    index_ = std::move(other.index_);
    counts_ = std::move(other.counts_);
    indexed_ = other.indexed_;
    live_ = other.live_;
    first_ = other.first_;
    inner_ = other.inner_;
    other.Reset();
    other.changes_.Note();  // emptied
  }

  Entries entries_;
  Index index_;
  std::vector<uint32_t> counts_;  // empty unless gaps lie among the items
  bool indexed_ = false;          // large: keys in index_, removal marks places free
  std::size_t live_ = 0;          // the items
  std::size_t first_ = 0;         // the place of the first item; the places before it are free
  std::size_t inner_ = 0;         // free places after the first item
  detail::ChangeCount changes_;
};

}  // namespace tolvern
