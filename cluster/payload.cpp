// The payload: a fixed header of big-endian integers, then the four texts; and the text of a
// heartbeat report.
#include "payload.h"

#include <cstring>
#include <string>
#include <utility>

#include "tolvern/error.h"

namespace tolvern::cluster {
namespace {

constexpr char kMagic[4] = {'T', 'V', 'R', '1'};
constexpr uint8_t kBroadcastFlag = 1;
constexpr uint8_t kReportFlag = 2;
constexpr uint8_t kMemberFlag = 4;
constexpr uint8_t kMacFlag = 8;
// DecodePayload refuses a payload with a bit outside this mask, so a new flag must be added here
// before payloads carrying it can be read.
constexpr uint8_t kKnownFlags = kBroadcastFlag | kReportFlag | kMemberFlag | kMacFlag;
// The largest value the two-byte length fields can hold; a longer name would have its length cut
// and shift what is read after it.
constexpr std::size_t kMaxName = 0xFFFF;
constexpr std::size_t kMaxText = std::size_t{512} << 20;

// Writes the most significant byte first: 0x1234 in 2 bytes is shifted by 8, then by 0, giving
// 0x12, 0x34. Bits above the given width are dropped without notice.
void Put(std::string& out, uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
    out += static_cast<char>((value >> shift) & 0xFF);
}

// The reverse of Put. The cast to unsigned char keeps a byte of 0x80 or more from being
// sign-extended over the bits already read. There is no bounds check: the caller must know that
// `at + bytes` lies within `in`.
uint64_t Get(std::string_view in, std::size_t at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
  return value;
}

[[noreturn]] void Refuse(const std::string& what) {
  throw Error(errc::kInvalidCall, "Hub", "Cannot relay the message: " + what);
}

}  // namespace

std::string EncodePayload(const RelayMessage& message, PayloadKind kind) {
  if (message.hub.empty()) Refuse("the hub name is empty");
  if (message.hub.size() > kMaxName || message.fromClient.size() > kMaxName ||
      message.toClient.size() > kMaxName)
    Refuse("a hub name or client ID is longer than 65535 bytes");
  if (message.text.size() > kMaxText) Refuse("the text is longer than 512 MiB");

  std::string out;
  out.reserve(kPayloadHeaderSize + message.hub.size() + message.fromClient.size() +
              message.toClient.size() + message.text.size());
  out.append(kMagic, sizeof kMagic);
  uint8_t flags = message.broadcast ? kBroadcastFlag : 0;
  if (kind == PayloadKind::Report) flags |= kReportFlag;
  if (kind == PayloadKind::Member) flags |= kMemberFlag;
  out += static_cast<char>(flags);
  // The order and widths from here on fix the offsets that DecodePayload reads by number: 4 + 1 +
  // 8 + 8 + 4 + 2 + 2 + 2 + 4 makes the 35 bytes of the header. Change both together.
  Put(out, message.epoch, 8);
  Put(out, message.sequence, 8);
  // Going through uint32_t keeps a negative ID to its 32 bits: -1 is written as FF FF FF FF, and
  // the casts in DecodePayload turn it back into -1.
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

bool DecodePayload(std::string_view payload, RelayMessage& message, PayloadKind* kind,
                   bool* signedWithMac) {
  if (payload.size() < kPayloadHeaderSize) return false;
  if (std::memcmp(payload.data(), kMagic, sizeof kMagic) != 0) return false;
  const auto flags = static_cast<uint8_t>(payload[4]);
  if ((flags & ~kKnownFlags) != 0) return false;
  if ((flags & kReportFlag) != 0 && (flags & kMemberFlag) != 0) return false;
  // The MAC counts towards the exact length checked below but is not read here. Hub "h1", sender
  // "a", no receiver and text "hi" need 35 + 2 + 1 + 0 + 2 = 40 bytes, or 72 with a MAC.
  const std::size_t mac = (flags & kMacFlag) != 0 ? kPayloadMacSize : 0;
  const std::size_t hubLength = Get(payload, 25, 2);
  const std::size_t fromLength = Get(payload, 27, 2);
  const std::size_t toLength = Get(payload, 29, 2);
  const std::size_t textLength = Get(payload, 31, 4);
  if (hubLength == 0) return false;
  // Each length is at most 32 bits, so the sum cannot overflow.
  if (payload.size() - kPayloadHeaderSize != hubLength + fromLength + toLength + textLength + mac)
    return false;
  if (kind != nullptr)
    *kind = (flags & kReportFlag) != 0   ? PayloadKind::Report
            : (flags & kMemberFlag) != 0 ? PayloadKind::Member
                                         : PayloadKind::Message;
  if (signedWithMac != nullptr) *signedWithMac = mac != 0;

  // All checks are behind this point, so the substr calls below stay within the payload.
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

// Layout: 8 bytes of broadcast sequence, 4 of count, then per hub a 2-byte length, the name and 8
// bytes of sequence. A report naming only "h1" takes 12 + 2 + 2 + 8 = 24 bytes.
std::string EncodeReport(const Report& report) {
  std::string out;
  Put(out, report.broadcast, 8);
  Put(out, report.direct.size(), 4);
  for (const auto& [hub, sequence] : report.direct) {
    if (hub.size() > kMaxName) Refuse("a hub name is longer than 65535 bytes");
    Put(out, hub.size(), 2);
    out += hub;
    Put(out, sequence, 8);
  }
  return out;
}

bool DecodeReport(std::string_view text, Report& report) {
  // Clears what an earlier call left, since entries are appended below. After a false return the
  // report may hold the entries read so far.
  report = Report{};
  if (text.size() < 12) return false;
  report.broadcast = Get(text, 0, 8);
  const uint64_t count = Get(text, 8, 4);
  std::size_t at = 12;
  // The count is not used to reserve memory: one larger than the text can hold simply fails at the
  // first missing entry.
  for (uint64_t i = 0; i < count; ++i) {
    // `at` never passes the end of the text, so this subtraction cannot wrap.
    if (text.size() - at < 2) return false;
    const std::size_t length = Get(text, at, 2);
    at += 2;
    // Covers the name and the 8-byte sequence behind it, so both reads below are in range.
    if (text.size() - at < length + 8) return false;
    std::string hub(text.substr(at, length));
    if (!ValidHubName(hub)) return false;
    at += length;
    report.direct.emplace_back(std::move(hub), Get(text, at, 8));
    at += 8;
  }
  return at == text.size();
}

}  // namespace tolvern::cluster
