/// @file
/// An ordered, 1-based list of items, each optionally stored under a case-insensitive text key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "tolvern/detail/collection_store.h"
#include "tolvern/error.h"

namespace tolvern {

/// Ordered collection, positions 1 to Count(). Keys are unique within the collection and compared
/// without regard to ASCII case; a key is fixed when its item is added. Errors: adding under a
/// present key raises errc::kDuplicateKey (457), a missing key errc::kInvalidCall (5), a position
/// outside 1..Count() errc::kSubscriptOutOfRange (9), each with source "Tolvern" and no suffix;
/// want of memory raises std::bad_alloc. An Add that fails adds nothing. Key lookup is O(1).
///
/// Not synchronised, like a standard container: several threads may read one collection at once
/// (its const members), but none may change it while another uses it. The collections the
/// library hands out (a row's columns, a call's parameters, a server's GetAllClients()) belong
/// to their owner's thread rules.
/// Removal costs what it removes, not the collection's size: a large collection marks the
/// removed entry's place as free and closes the gaps in one pass once they outnumber the items,
/// so every item is moved a bounded number of times per removal on average. While gaps lie
/// among the items, a position is found in O(log n); the first and the last position, and every
/// position of a collection without gaps inside, stay O(1). Small collections (a data row's few
/// columns) are plain arrays searched directly.
template <class T>
class Collection {
 public:
  /// Iterates the items in order, yielding const T&.
  using const_iterator = typename detail::CollectionStore<T>::const_iterator;

  /// Appends an item without a key.
  void Add(T item) { store_.Append(std::move(item), nullptr); }

  /// Appends an item under `key`; raises 457 and adds nothing when the key is present.
  void Add(T item, const std::string& key) {
    if (store_.Find(key) != store_.npos) throw Error::Standard(errc::kDuplicateKey);
    store_.Append(std::move(item), &key);
  }

  ///@{
  /// The item at 1-based `index`; raises 9 outside 1..Count(). The writable form counts as a
  /// change (see ChangeCount()).
  const T& Item(int32_t index) const { return store_.At(store_.Place(index)); }
  T& Item(int32_t index) {
    T& item = store_.At(store_.Place(index));
    store_.NoteChange();
    return item;
  }
  ///@}

  ///@{
  /// The item stored under `key` (case-insensitive); raises 5 when there is none. The writable
  /// form counts as a change.
  const T& Item(const std::string& key) const { return store_.At(store_.KeyPlace(key)); }
  T& Item(const std::string& key) {
    T& item = store_.At(store_.KeyPlace(key));
    store_.NoteChange();
    return item;
  }
  ///@}

  /// The number of items.
  int32_t Count() const noexcept { return static_cast<int32_t>(store_.Count()); }
  /// Makes room for `count` items in all, so that adding up to that many does not reallocate.
  void Reserve(std::size_t count) { store_.Reserve(count); }
  /// Whether an item is stored under `key` (without regard to case). Never raises.
  bool Contains(const std::string& key) const { return store_.Find(key) != store_.npos; }
  /// Grows with every change: Add, Remove, RemoveIf, assigning the whole collection, and each
  /// writable Item (its item may be replaced through the reference). Equal readings mean the
  /// items and keys have not changed in between, so a reader may keep what it derived from them.
  uint64_t ChangeCount() const noexcept { return store_.Changes(); }

  /// Removes the item at `index`; the items behind it move up one position. Raises 9.
  void Remove(int32_t index) { store_.RemoveAt(store_.Place(index)); }
  /// Removes the item under `key`, freeing the key. Raises 5.
  void Remove(const std::string& key) { store_.RemoveAt(store_.KeyPlace(key)); }

  /// Removes every item for which `pred(item)` is true, judging each item once, in order, and
  /// keeping the order of the rest; returns how many went. One pass: it costs a walk over the
  /// items plus what the removed ones cost, so removing many items of a large collection costs
  /// no more than removing each. Raises nothing of its own; if `pred` throws, the exception
  /// passes unchanged, the items judged true so far are removed and the others stay.
  template <class Pred>
  int32_t RemoveIf(Pred pred) {
    return store_.RemoveIf(pred);
  }

  ///@{
  /// The items in order. Changing the collection may make its iterators invalid.
  const_iterator begin() const { return store_.begin(); }
  const_iterator end() const { return store_.end(); }
  ///@}

 private:
  detail::CollectionStore<T> store_;
};

}  // namespace tolvern
