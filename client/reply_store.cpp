/*
 * Each reply sits in a list entry that holds its cost, and a map from GUID to list iterator finds
 * it. Add files and evicts, Take hands out. Both remove entries through Erase, which keeps list,
 * map and byte total in step.
 */
#include "client/reply_store.h"

#include <algorithm>

#include "messages/record_cost.h"
#include "tolvern/error.h"

namespace tolvern {

int64_t ReplyStore::CostOf(const CRPC& reply, std::size_t textBytes) {
  return CallRecordCost(reply, textBytes);
}

void ReplyStore::Add(const std::shared_ptr<CRPC>& reply, int64_t cost,
                     const std::vector<std::string>& waited) {
  const std::string& guid = reply->GUID();
  if (byGuid_.count(guid) != 0) throw Error::Standard(errc::kDuplicateKey);
  order_.push_back(Entry{guid, reply, cost});
  try {
    byGuid_.emplace(guid, std::prev(order_.end()));
  } catch (...) {
    // Otherwise an entry the map cannot find would stay in the list. bytes_ has not been raised
    // yet.
    order_.pop_back();
    throw;
  }
  bytes_ += cost;
  for (auto it = order_.begin(); PastBound() && it != order_.end();) {
    const auto waitedFor = [&it](const std::string& g) { return detail::KeysEqual(g, it->guid); };
    if (std::any_of(waited.begin(), waited.end(), waitedFor)) {
      ++it;  // its call takes it as soon as the loop returns to that call
      continue;
    }
    Erase(it++);
    ++dropped_;
  }
}

std::shared_ptr<CRPC> ReplyStore::Take(const std::string& guid) {
  const auto found = byGuid_.find(guid);
  if (found == byGuid_.end()) return nullptr;
  std::shared_ptr<CRPC> reply = std::move(found->second->reply);
  Erase(found->second);
  return reply;
}

bool ReplyStore::Contains(const std::string& guid) const {
  return byGuid_.count(guid) != 0;
}

void ReplyStore::Clear() noexcept {
  byGuid_.clear();
  order_.clear();
  bytes_ = 0;
}

void ReplyStore::Erase(Order::iterator it) {
  bytes_ -= it->cost;
  // The map entry goes first: its key is read from the list entry that the next line destroys.
  byGuid_.erase(it->guid);
  order_.erase(it);
}

}  // namespace tolvern
