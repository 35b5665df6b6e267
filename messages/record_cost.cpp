#include "messages/record_cost.h"

#include <algorithm>
#include <string>

#include "messages/frame_text.h"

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

// The memory a text takes. A received long frame's text keeps the room reserved for it beyond
// its end (see FrameBuffer::SetReserveGrowingText), of which the system backs only the pages
// written: those are counted, in whole huge pages.
std::size_t TextCost(const std::string& text) noexcept {
  if (text.capacity() < detail::kKeepGrownFrom) return text.capacity();
  return std::min(text.capacity(), detail::RoundUpTo(text.size(), detail::kHugePage));
}

}  // namespace

int64_t CallRecordCost(const CRPC& record, std::size_t textBytes) noexcept {
  int64_t items = 0;
  if (const auto params = record.ParamValues()) items += params->Count();
  if (const auto rows = record.ReturnDataSet()) items += ItemsOf(*rows);
  return static_cast<int64_t>(textBytes) + kDecodedRecordCost + items * kItemCost;
}

int64_t MessageCost(const CMessage& message) noexcept {
  const std::size_t text = TextCost(message.Message());
  int64_t cost = kMessageRecordCost + static_cast<int64_t>(text);
  if (const auto rpc = message.RPC()) cost += CallRecordCost(*rpc, text);
  if (const auto rows = message.DataSet())
    cost += kDecodedRecordCost + static_cast<int64_t>(text) + ItemsOf(*rows) * kItemCost;
  return cost;
}

}  // namespace tolvern
