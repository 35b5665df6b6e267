// The storage behind tolvern::Collection (collection.h), which a template must show: its items
// in order, their keys in an index, and a count of the items per place while removed places lie
// among them. Not part of the library's interface; nothing here is to be used directly.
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

namespace tolvern::detail {

// Keys compare without regard to ASCII case.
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

/// The places of a collection's items as a count of items per place (a Fenwick tree, 1-based):
/// the position of an item among gaps in O(log n).
class PlaceCounts {
 public:
  bool Empty() const noexcept { return counts_.empty(); }
  /// Counts the places of `holds`, one per place in order (true: it holds an item).
  template <class Holds>
  void Build(std::size_t places, Holds holds) {
    counts_.assign(places + 1, 0);
    for (std::size_t i = 1; i <= places; ++i) {
      if (holds(i - 1)) ++counts_[i];
      const std::size_t parent = i + (i & (~i + 1));
      if (parent <= places) counts_[parent] += counts_[i];
    }
  }
  /// Extends the counts by a place just appended (the `places`th), which holds an item.
  void Append(std::size_t places) {
    const std::size_t i = places;
    const std::size_t low = i & (~i + 1);
    const uint32_t value = 1 + CountBefore(i - 1) - CountBefore(i - low);
    counts_.push_back(value);
  }
  /// Drops the count of the last place.
  void PopBack() { counts_.pop_back(); }
  /// The item at `place` went.
  void Remove(std::size_t place) {
    for (std::size_t i = place + 1; i < counts_.size(); i += i & (~i + 1)) --counts_[i];
  }
  /// The place of the `n`th item (1-based).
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
  void Clear() noexcept { std::vector<uint32_t>().swap(counts_); }

 private:
  // Items in places 0 .. end-1.
  uint32_t CountBefore(std::size_t end) const {
    uint32_t sum = 0;
    for (std::size_t i = end; i > 0; i -= i & (~i + 1)) sum += counts_[i];
    return sum;
  }

  std::vector<uint32_t> counts_;
};

/// A collection's items in order, each with its key or none (tolvern::Collection's contract).
/// Up to kIndexThreshold items it is a plain array searched directly; past it the keys are in an
/// index and removing an item marks its place free, the gaps closed in one pass once they
/// outnumber the items.
template <class T>
class CollectionStore {
  using Index = std::unordered_map<std::string, std::size_t, KeyHash, KeyEqual>;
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
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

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
    friend class CollectionStore;
    using Base = typename Entries::const_iterator;
    const_iterator(Base it, Base end) : it_(it), end_(end) {}
    Base it_{};
    Base end_{};
  };

  CollectionStore() = default;
  CollectionStore(const CollectionStore& other) { CopyFrom(other); }
  CollectionStore(CollectionStore&& other) noexcept { MoveFrom(other); }
  CollectionStore& operator=(const CollectionStore& other) {
    if (this != &other) {
      CollectionStore copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  CollectionStore& operator=(CollectionStore&& other) noexcept {
    if (this != &other) {
      Reset();
      MoveFrom(other);
      changes_.Note();
    }
    return *this;
  }
  ~CollectionStore() = default;

  std::size_t Count() const noexcept { return live_; }
  uint64_t Changes() const noexcept { return changes_.Value(); }
  void NoteChange() noexcept { changes_.Note(); }

  void Reserve(std::size_t count) {
    entries_.reserve(count);
    if (indexed_) index_.reserve(count);
  }

  const T& At(std::size_t place) const { return *entries_[place].item; }
  T& At(std::size_t place) { return *entries_[place].item; }

  // The place in entries_ of the item at 1-based `index`; raises 9 outside 1..Count().
  std::size_t Place(int32_t index) const {
    if (index < 1 || static_cast<std::size_t>(index) > live_)
      throw Error::Standard(errc::kSubscriptOutOfRange);
    const auto position = static_cast<std::size_t>(index);
    if (inner_ == 0) return first_ + position - 1;
    if (position == live_) return entries_.size() - 1;  // the last place always holds an item
    if (position == 1) return first_;
    return counts_.NthPlace(position);
  }

  // The place of the item under `key`; raises 5 when there is none.
  std::size_t KeyPlace(const std::string& key) const {
    const std::size_t place = Find(key);
    if (place == npos) throw Error::Standard(errc::kInvalidCall);
    return place;
  }

  // The place of the item under `key`, or npos.
  std::size_t Find(const std::string& key) const {
    if (indexed_) {
      const auto it = index_.find(key);
      return it == index_.end() ? npos : it->second;
    }
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].keyed && KeysEqual(entries_[i].key, key)) return i;
    return npos;
  }

  // Appends `item`, under `key` unless it is nullptr (the caller has made sure it is free).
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
      if (!counts_.Empty()) counts_.Append(entries_.size());
    } catch (...) {
      if (entry.node) index_.erase(index_.find(entry.node->first));
      entries_.pop_back();
      throw;
    }
    ++live_;
    changes_.Note();
    if (!indexed_ && entries_.size() > kIndexThreshold) BuildIndex();
  }

  // Removes the item at `place`.
  void RemoveAt(std::size_t place) {
    // The item is destroyed last, when the collection is consistent again.
    [[maybe_unused]] T removed = Take(place);
    CloseGapsIfMany();
  }

  template <class Pred>
  int32_t RemoveIf(Pred& pred) {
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

  const_iterator begin() const {
    return const_iterator(entries_.begin() + static_cast<std::ptrdiff_t>(first_), entries_.end());
  }
  const_iterator end() const { return const_iterator(entries_.end(), entries_.end()); }

 private:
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
    if (!counts_.Empty()) counts_.Remove(place);
    if (place + 1 == entries_.size()) {
      // The last place: it and the free places before it go, so the last always holds an item.
      entries_.pop_back();
      if (!counts_.Empty()) counts_.PopBack();
      while (!entries_.back().item) {
        entries_.pop_back();
        if (!counts_.Empty()) counts_.PopBack();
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
      if (counts_.Empty())
        counts_.Build(entries_.size(),
                      [this](std::size_t i) { return entries_[i].item.has_value(); });
      ++inner_;
    }
    if (inner_ == 0 && !counts_.Empty()) counts_.Clear();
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
    counts_.Clear();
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

  void Reset() noexcept {
    entries_.clear();
    index_.clear();
    counts_.Clear();
    indexed_ = false;
    live_ = 0;
    first_ = 0;
    inner_ = 0;
  }

  void CopyFrom(const CollectionStore& other) {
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

  void MoveFrom(CollectionStore& other) noexcept {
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
  PlaceCounts counts_;     // empty unless gaps lie among the items
  bool indexed_ = false;   // large: keys in index_, removal marks places free
  std::size_t live_ = 0;   // the items
  std::size_t first_ = 0;  // the place of the first item; the places before it are free
  std::size_t inner_ = 0;  // free places after the first item
  ChangeCount changes_;
};

}  // namespace tolvern::detail
