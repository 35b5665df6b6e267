// The JSON the tool prints: strings (with the exact bytes of a text that is not UTF-8 beside
// them, in base64) and objects built member by member.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvern::tool {

/// Whether `text` is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsUtf8(std::string_view text);

/// `text` in base64 (RFC 4648, with padding).
std::string Base64(std::string_view text);

/// `text` as a JSON string, quotes included. Bytes that are not valid UTF-8 become U+FFFD.
std::string JsonString(std::string_view text);

/// Builds one JSON object: {"key":value,...} in the order the members are added.
class JsonObject {
 public:
  /// A text member. JSON holds UTF-8 only: a text that is not UTF-8 shows with U+FFFD for each
  /// bad byte, and is followed by the member `key`Base64 holding its exact bytes.
  JsonObject& Add(std::string_view key, std::string_view text);
  JsonObject& Add(std::string_view key, const char* text) {
    return Add(key, std::string_view(text));
  }
  JsonObject& Add(std::string_view key, int64_t number);
  JsonObject& Add(std::string_view key, int32_t number) { return Add(key, int64_t{number}); }
  JsonObject& Add(std::string_view key, bool flag);
  /// An array of texts; when any is not UTF-8, followed by `key`Base64, an array of every text
  /// in base64.
  JsonObject& Add(std::string_view key, const std::vector<std::string>& texts);
  /// A member whose value is JSON already (an array, an object, null).
  JsonObject& AddRaw(std::string_view key, std::string_view json);
  /// A text member as it is, without a base64 companion (the keys of a data set row are the
  /// peer's column names: a companion could meet one of them).
  JsonObject& AddPlain(std::string_view key, std::string_view text);
  std::string Text() const { return body_ + "}"; }

 private:
  std::string body_ = "{";
};

}  // namespace tolvern::tool
