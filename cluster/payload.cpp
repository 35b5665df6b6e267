// The payload of a relayed message: a fixed header of big-endian integers, then the four texts.
#include "payload.h"

#include <cstring>
#include <string>

#include "tolvern/error.h"

namespace tolvern::cluster {
namespace {

constexpr char kMagic[4] = {'T', 'V', 'R', '1'};
constexpr uint8_t kBroadcastFlag = 1;
constexpr std::size_t kMaxName = 0xFFFF;
constexpr std::size_t kMaxText = std::size_t{512} << 20;

void Put(std::string& out, uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
    out += static_cast<char>((value >> shift) & 0xFF);
}

uint64_t Get(std::string_view in, std::size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
  return value;
}

[[noreturn]] void Refuse(const std::string& what) {
  throw Error(errc::kInvalidCall, "Hub", "Cannot relay the message: " + what);
}

}  // namespace

std::string EncodePayload(const RelayMessage& message) {
  if (message.hub.empty()) Refuse("the hub name is empty");
  if (message.hub.size() > kMaxName || message.fromClient.size() > kMaxName ||
      message.toClient.size() > kMaxName)
    Refuse("a hub name or client ID is longer than 65535 bytes");
  if (message.text.size() > kMaxText) Refuse("the text is longer than 512 MiB");

  std::string out;
  out.reserve(kPayloadHeaderSize + message.hub.size() + message.fromClient.size() +
              message.toClient.size() + message.text.size());
  out.append(kMagic, sizeof kMagic);
  out += static_cast<char>(message.broadcast ? kBroadcastFlag : 0);
  Put(out, message.epoch, 8);
  Put(out, message.sequence, 8);
  Put(out, static_cast<uint32_t>(message.messageId), 4);
  Put(out, message.hub.size(), 2);
  Put(out, message.fromClient.size(), 2);
  Put(out, message.toClient.size(), 2);
  Put(out, message.text.size(), 4);
  out += message.hub;
  out += message.fromClient;
  out += message.toClient;
  out += message.text;
  return out;
}

bool DecodePayload(std::string_view payload, RelayMessage& message) {
  if (payload.size() < kPayloadHeaderSize) return false;
  if (std::memcmp(payload.data(), kMagic, sizeof kMagic) != 0) return false;
  const auto flags = static_cast<uint8_t>(payload[4]);
  if ((flags & ~kBroadcastFlag) != 0) return false;
  const std::size_t hubLength = Get(payload, 25, 2);
  const std::size_t fromLength = Get(payload, 27, 2);
  const std::size_t toLength = Get(payload, 29, 2);
  const std::size_t textLength = Get(payload, 31, 4);
  if (hubLength == 0) return false;
  // Each length is at most 32 bits, so the sum cannot overflow.
  if (payload.size() - kPayloadHeaderSize != hubLength + fromLength + toLength + textLength)
    return false;

  message.broadcast = (flags & kBroadcastFlag) != 0;
  message.epoch = Get(payload, 5, 8);
  message.sequence = Get(payload, 13, 8);
  message.messageId = static_cast<int32_t>(static_cast<uint32_t>(Get(payload, 21, 4)));
  std::size_t at = kPayloadHeaderSize;
  message.hub.assign(payload.substr(at, hubLength));
  at += hubLength;
  message.fromClient.assign(payload.substr(at, fromLength));
  at += fromLength;
  message.toClient.assign(payload.substr(at, toLength));
  at += toLength;
  message.text.assign(payload.substr(at, textLength));
  return true;
}

}  // namespace tolvern::cluster
