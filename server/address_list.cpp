#include "server/address_list.h"

#include "tolvern/error.h"

namespace tolvern::detail {

namespace {

/// A decimal number from 0 to `highest` without leading zeros; nullopt for anything else.
std::optional<uint32_t> ReadNumber(std::string_view text, uint32_t highest) {
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > highest) return std::nullopt;
  return value;
}

}  // namespace

std::optional<uint32_t> ReadIPv4(std::string_view text) {
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = part < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::optional<uint32_t> number = ReadNumber(text.substr(0, dot), 255);
    if (!number) return std::nullopt;
    address = (address << 8) | *number;
    text.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return address;
}

AddressList AddressList::Read(const std::string& text) {
  AddressList list;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find_first_of(", ", at);
    const std::string_view entry =
        std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (entry.empty()) continue;
    const std::size_t slash = entry.find('/');
    const std::optional<uint32_t> address = ReadIPv4(entry.substr(0, slash));
    std::optional<uint32_t> bits = 32;
    if (slash != std::string_view::npos) bits = ReadNumber(entry.substr(slash + 1), 32);
    if (!address || !bits)
      throw Error(errc::kInvalidCall, "CServerSocket",
                  "Not an IPv4 address or range (such as 10.0.0.7 or 10.0.0.0/8): \"" +
                      std::string(entry) + "\"");
    const uint32_t mask = *bits == 0 ? 0 : ~uint32_t{0} << (32 - *bits);
    list.ranges_.push_back({*address & mask, mask});
  }
  return list;
}

bool AddressList::Contains(std::string_view text) const {
  const std::optional<uint32_t> address = ReadIPv4(text);
  if (!address) return false;
  for (const Range& range : ranges_)
    if ((*address & range.mask) == range.network) return true;
  return false;
}

}  // namespace tolvern::detail
