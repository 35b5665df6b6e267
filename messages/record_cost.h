// About what a received record holds in memory, for the bounds on what peers can make an
// endpoint keep. A count of text bytes alone would let a flood of tiny frames hide: each message
// also costs its record, its slot in a queue and what its text decoded to.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tolvern/message.h"
#include "tolvern/rpc.h"

namespace tolvern {

/// What one message with an empty text costs beside its text: the record, its control block,
/// its connection ID and its slot in a queue. The smallest frame (10 bytes) costs this.
constexpr int64_t kMessageRecordCost = 320;
/// How many times its own size the smallest frame can cost once received.
constexpr int64_t kWorstCostPerByte = (kMessageRecordCost + 16) / 10 + 1;

/// A received message: its record, its text, and the call record or data set the text decoded
/// to (which holds the text again, with a fixed cost per parameter, row and column).
int64_t MessageCost(const CMessage& message) noexcept;

/// A call record decoded from `textBytes` bytes of message text: the record, the text it holds
/// again, and a fixed cost per parameter, returned row and column.
int64_t CallRecordCost(const CRPC& record, std::size_t textBytes) noexcept;

}  // namespace tolvern
