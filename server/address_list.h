// The addresses a server endpoint admits (SetAllowedAddresses): IPv4 addresses and CIDR ranges,
// read from text and matched against a peer's address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvern::detail {

/// An IPv4 address in dotted decimal ("10.0.0.7": four numbers from 0 to 255, without leading
/// zeros, which some readers take as octal), as a number; nullopt for anything else.
std::optional<uint32_t> ReadIPv4(std::string_view text);

class AddressList {
 public:
  /// The list in `text`: addresses and ranges ("10.0.0.0/8", "192.168.1.7"), separated by
  /// commas, spaces or both. Raises 5 naming the first entry that is neither.
  static AddressList Read(const std::string& text);
  /// No entries: every address is allowed.
  bool Empty() const noexcept { return ranges_.empty(); }
  /// Whether the address `text` lies in one of the entries (an address that does not read as
  /// IPv4 lies in none).
  bool Contains(std::string_view text) const;

 private:
  struct Range {
    uint32_t network;
    uint32_t mask;
  };
  std::vector<Range> ranges_;
};

}  // namespace tolvern::detail
