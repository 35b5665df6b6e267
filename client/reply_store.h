// The call replies a client endpoint has received and no call has taken yet: found by GUID at a
// cost that does not depend on how many are stored, kept in arrival order, and bounded. Replies
// whose call has given up (or that no call asked for) are dropped oldest first once the store
// holds more than kMaxReplies or kMaxBytes; a reply that a call in progress waits for is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "tolvern/collection.h"
#include "tolvern/rpc.h"

namespace tolvern {

class ReplyStore {
 public:
  static constexpr std::size_t kMaxReplies = 1024;
  static constexpr int64_t kMaxBytes = int64_t{64} << 20;

  /// What a reply decoded from `textBytes` bytes of message text holds in memory, about: its
  /// text, and a fixed cost for each record, parameter, row and column.
  static int64_t CostOf(const CRPC& reply, std::size_t textBytes);

  /// Files `reply` under its GUID (compared as the keyed collection compares keys), at `cost`
  /// bytes. Raises 457 and stores nothing when a reply with that GUID is stored. Then, while the
  /// store is past a bound, drops the oldest reply whose GUID is not in `waited` (the calls in
  /// progress), the new one included, and counts it.
  void Add(const std::shared_ptr<CRPC>& reply, int64_t cost,
           const std::vector<std::string>& waited);
  /// Takes the reply stored under `guid` out of the store, or nullptr.
  std::shared_ptr<CRPC> Take(const std::string& guid);
  bool Contains(const std::string& guid) const;
  /// Drops every reply (not counted as dropped).
  void Clear() noexcept;

  bool Empty() const noexcept { return order_.empty(); }
  std::size_t Count() const noexcept { return order_.size(); }
  /// The cost of the replies stored now.
  int64_t Bytes() const noexcept { return bytes_; }
  /// Replies dropped at a bound since the endpoint was made.
  int64_t Dropped() const noexcept { return dropped_; }

 private:
  struct Entry {
    std::string guid;
    std::shared_ptr<CRPC> reply;
    int64_t cost;
  };
  using Order = std::list<Entry>;

  bool PastBound() const noexcept { return order_.size() > kMaxReplies || bytes_ > kMaxBytes; }
  void Erase(Order::iterator it);

  Order order_;  // oldest first
  std::unordered_map<std::string, Order::iterator, detail::KeyHash, detail::KeyEqual> byGuid_;
  int64_t bytes_ = 0;
  int64_t dropped_ = 0;
};

}  // namespace tolvern
