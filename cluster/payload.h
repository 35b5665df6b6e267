// The payload of a relayed message on the cluster's Redis channels: its format, written and read.
// Inside the cluster library (its tests reach it as "cluster/payload.h").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tolvern/cluster/hub.h"

namespace tolvern::cluster {

/// The payload, all integers big-endian:
///
///   offset  size  field
///   0       4     "TVR1" (format and version)
///   4       1     flags: bit 0 broadcast; the other bits are 0
///   5       8     epoch
///   13      8     sequence
///   21      4     message ID (two's complement)
///   25      2     length of hub (1 or more)
///   27      2     length of fromClient
///   29      2     length of toClient
///   31      4     length of text
///   35            hub, fromClient, toClient, text, each exactly its length; nothing follows
constexpr std::size_t kPayloadHeaderSize = 35;

/// The payload of `message`. Raises tolvern::Error 5 for an empty hub name, a name or client ID
/// longer than 65535 bytes, or a text longer than 512 MiB (the most Redis takes in one value).
std::string EncodePayload(const RelayMessage& message);
/// Reads a payload into `message`. False (and `message` unspecified) for anything that is not
/// exactly a payload of this format.
bool DecodePayload(std::string_view payload, RelayMessage& message);

}  // namespace tolvern::cluster
