#include "messages/message_cache.h"

#include <cstddef>
#include <new>
#include <vector>

#include "messages/message_wire.h"

namespace tolvern::detail {
namespace {

// A thread keeps at most this many records, about as many as one read of short frames
// completes (ReadPacing).
constexpr std::size_t kMostRecords = 4096;
// A text's room is kept up to this; a longer one is given back when its record is reset.
constexpr std::size_t kKeptText = 256;
// Room for the counts of a record's shared pointer (its control block).
constexpr std::size_t kCountsSize = 64;

// A record and the room for its shared pointer's counts, made and kept as one allocation.
struct Unit {
  alignas(std::max_align_t) unsigned char counts[kCountsSize];
  CMessage record;
};

struct Cache {
  Cache() noexcept {
    try {
      units.reserve(kMostRecords);     // so that keeping a unit allocates nothing
    } catch (const std::bad_alloc&) {  // it grows as it can
    }
  }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache();

  std::vector<Unit*> units;  // free: each record reset, keeping the room of a short text
};

// Set once the thread's cache has gone (the thread is ending): units released later are
// simply freed. Trivially destructible, so it can be read at any time.
thread_local bool tlCacheGone = false;

Cache::~Cache() {
  tlCacheGone = true;
  for (Unit* unit : units) delete unit;
}

Cache* ThisThreadsCache() noexcept {
  if (tlCacheGone) return nullptr;
  thread_local Cache cache;
  return &cache;
}

/// Frees a unit, or keeps it in the releasing thread's cache.
void Release(Unit* unit) noexcept {
  Cache* const cache = ThisThreadsCache();
  if (cache && cache->units.size() < kMostRecords) {
    try {
      cache->units.push_back(unit);
      return;
    } catch (const std::bad_alloc&) {  // freed instead
    }
  }
  delete unit;
}

/// The deleter of a cached record: its last owner let go, so it is reset (its text's room
/// kept). The unit is kept or freed once the counts are done with too (UnitAllocator).
struct ResetRecord {
  void operator()(CMessage* record) const noexcept { MessageWire::Reset(*record, kKeptText); }
};

/// Places the shared pointer's counts in the unit of its record; when they are given back,
/// the record has been reset and the whole unit is released.
template <class T>
class UnitAllocator {
 public:
  using value_type = T;
  explicit UnitAllocator(Unit* unit) noexcept : unit_(unit) {}
  template <class U>
  UnitAllocator(const UnitAllocator<U>& other) noexcept  // NOLINT: converting, as allocators are
      : unit_(other.unit_) {}

  T* allocate(std::size_t n) {
    static_assert(sizeof(T) <= kCountsSize, "a shared pointer's counts do not fit their room");
    static_assert(alignof(T) <= alignof(std::max_align_t), "the counts' room is not aligned");
    if (n != 1) throw std::bad_alloc();
    return reinterpret_cast<T*>(unit_->counts);
  }
  void deallocate(T*, std::size_t) noexcept { Release(unit_); }

  template <class U>
  bool operator==(const UnitAllocator<U>& other) const noexcept {
    return unit_ == other.unit_;
  }
  template <class U>
  bool operator!=(const UnitAllocator<U>& other) const noexcept {
    return unit_ != other.unit_;
  }

 private:
  template <class U>
  friend class UnitAllocator;
  Unit* unit_;
};

}  // namespace

std::shared_ptr<CMessage> NewCachedMessage() {
  Unit* unit = nullptr;
  Cache* const cache = ThisThreadsCache();
  if (cache && !cache->units.empty()) {
    unit = cache->units.back();
    cache->units.pop_back();
  } else {
    unit = new Unit();
  }
  try {
    return std::shared_ptr<CMessage>(&unit->record, ResetRecord{}, UnitAllocator<CMessage>(unit));
  } catch (...) {  // the record was handed to ResetRecord; the counts never used the unit
    delete unit;
    throw;
  }
}

}  // namespace tolvern::detail
