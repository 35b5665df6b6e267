// What crosses hubs: one message relayed from one hub to the others, and its payload format on
// the cluster's Redis channels. Part of the tolvern::cluster library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvern::cluster {

/// A message relayed between hubs.
struct RelayMessage {
  std::string hub;         ///< the sending hub's name
  std::string fromClient;  ///< the client ID of the client that sent it; "" for the host's own
  std::string toClient;    ///< the client ID it is for; "" for a broadcast
  int32_t messageId = 0;
  bool broadcast = false;  ///< the frame's broadcast flag
  std::string text;        ///< the message text, bytes as they are
  /// Set by the sending hub: its instance (random per Hub object) and the message's number in
  /// its stream to this channel, from 1, counted on every attempt to send (also one that was
  /// dropped), so a receiver sees what it missed as a gap.
  uint64_t epoch = 0;
  uint64_t sequence = 0;
};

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
constexpr std::size_t kRelayHeaderSize = 35;

/// The payload of `message`. Raises tolvern::Error 5 for an empty hub name, a name or client ID
/// longer than 65535 bytes, or a text longer than 512 MiB (the most Redis takes in one value).
std::string EncodeRelay(const RelayMessage& message);
/// Reads a payload into `message`. False (and `message` unspecified) for anything that is not
/// exactly a payload of this format.
bool DecodeRelay(std::string_view payload, RelayMessage& message);

}  // namespace tolvern::cluster
