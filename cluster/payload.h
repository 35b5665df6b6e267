// The payload of what crosses the cluster's Redis channels and streams (relayed messages, the
// hubs' heartbeat reports and membership events): its format, written and read, and its MAC.
// Inside the cluster library (its tests reach it as "cluster/payload.h").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvern/cluster/hub.h"

namespace tolvern::cluster {

/// What a payload carries.
enum class PayloadKind : uint8_t {
  Message,  ///< a relayed message
  Report,   ///< a heartbeat's report of the sender's last sequence numbers (text: EncodeReport)
  Member,   ///< a membership event (text: one of "+", "-", "=", "!"; toClient: the client ID)
};

/// The payload, all integers big-endian:
///
///   offset  size  field
///   0       4     "TVR1" (format and version)
///   4       1     flags: bit 0 broadcast; bit 1 report, bit 2 membership event (at most one of
///                 the two); bit 3 a MAC follows; the other bits are 0
///   5       8     epoch
///   13      8     sequence
///   21      4     message ID (two's complement)
///   25      2     length of hub (1 or more)
///   27      2     length of fromClient
///   29      2     length of toClient
///   31      4     length of text
///   35            hub, fromClient, toClient, text, each exactly its length; then, with bit 3,
///                 32 bytes of HMAC-SHA256 (see SignPayload); nothing follows
constexpr std::size_t kPayloadHeaderSize = 35;
constexpr std::size_t kPayloadMacSize = 32;

/// The payload of `message` (no MAC). Raises tolvern::Error 5 for an empty hub name, a name or
/// client ID longer than 65535 bytes, or a text longer than 512 MiB (the most Redis takes in one
/// value).
std::string EncodePayload(const RelayMessage& message, PayloadKind kind = PayloadKind::Message);
/// Reads a payload into `message`. False (and `message` unspecified) for anything that is not
/// exactly a payload of this format. `kind` and `signedWithMac`, when given, say what it carries
/// and whether a MAC follows its texts (DecodePayload does not check it: VerifyPayload does).
bool DecodePayload(std::string_view payload, RelayMessage& message, PayloadKind* kind = nullptr,
                   bool* signedWithMac = nullptr);

/// `payload` (from EncodePayload) with the MAC flag set and its HMAC-SHA256 under `secret`
/// appended, computed over `scope` (where it is sent: a receiver that finds it elsewhere does
/// not take it), a zero byte, and the payload with the flag set.
std::string SignPayload(std::string payload, std::string_view scope, std::string_view secret);
/// Whether `payload` carries a MAC that verifies for `scope` under `secret` (compared in
/// constant time).
bool VerifyPayload(std::string_view payload, std::string_view scope, std::string_view secret);

/// A heartbeat report's text: the sender's last broadcast sequence number, and for each hub it
/// has sent to, the last sequence number of that stream.
struct Report {
  uint64_t broadcast = 0;
  std::vector<std::pair<std::string, uint64_t>> direct;
};
std::string EncodeReport(const Report& report);
/// False for a text that is not exactly a report, or names a hub ValidHubName refuses.
bool DecodeReport(std::string_view text, Report& report);

}  // namespace tolvern::cluster
