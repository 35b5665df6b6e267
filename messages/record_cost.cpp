#include "messages/record_cost.h"

namespace tolvern {

namespace {

// A decoded record beside its text, and each parameter, row and column with its own object,
// its slot in a collection and its key.
constexpr int64_t kDecodedRecordCost = 512;
constexpr int64_t kItemCost = 160;

int64_t ItemsOf(const CDataSet& rows) noexcept {
  int64_t items = 0;
  for (const auto& row : rows) items += 1 + (row ? row->CountColumns() : 0);
  return items;
}

}  // namespace

int64_t CallRecordCost(const CRPC& record, std::size_t textBytes) noexcept {
  int64_t items = 0;
  if (const auto params = record.ParamValues()) items += params->Count();
  if (const auto rows = record.ReturnDataSet()) items += ItemsOf(*rows);
  return static_cast<int64_t>(textBytes) + kDecodedRecordCost + items * kItemCost;
}

int64_t MessageCost(const CMessage& message) noexcept {
  const std::size_t text = message.Message().capacity();
  int64_t cost = kMessageRecordCost + static_cast<int64_t>(text);
  if (const auto rpc = message.RPC()) cost += CallRecordCost(*rpc, text);
  if (const auto rows = message.DataSet())
    cost += kDecodedRecordCost + static_cast<int64_t>(text) + ItemsOf(*rows) * kItemCost;
  return cost;
}

}  // namespace tolvern
