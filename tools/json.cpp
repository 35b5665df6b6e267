/*
 * Builds JSON by appending to a string. JsonObject keeps an object open in body_; its Add methods
 * end in AddRaw, which places commas and keys, and Text returns a closed copy, so members can
 * still be added afterwards. Texts and keys pass through JsonString, which steps through them with
 * Utf8SequenceLength. IsUtf8 takes the same steps, so a base64 companion appears exactly when
 * JsonString had to replace a byte.
 */
#include "json.h"

#include <cstdio>

namespace tolvern::tool {
namespace {

/// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t Utf8SequenceLength(std::string_view s) {
  // `s` must hold at least one byte. The cast matters where char is signed: bytes from 0x80 up
  // would compare as negative.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  uint32_t code = 0;
  if (lead < 0x80) return 1;
  // Leads 0xC0 and 0xC1 could only start overlong forms, so they are refused here and the overlong
  // test below needs just the longer lengths.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code = (code << 6) | (byte(i) & 0x3F);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  // Lead 0xF4 can still pass the top of Unicode: F4 90 80 80 gives 0x110000.
  if (overlong || surrogate || code > 0x10FFFF) return 0;
  return length;
}

/// The escape of a backslash, a line break or a tab in a JSON string; nullptr for any other
/// character.
const char* ShortEscape(char c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

std::string QuotedBase64(std::string_view text) {
  // The base64 alphabet has no character that JSON escapes, so quotes are enough.
  return "\"" + Base64(text) + "\"";
}

}  // namespace

bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8SequenceLength(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string Base64(std::string_view text) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((text.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < text.size(); i += 3) {
    const std::size_t left = text.size() - i;
    // Three bytes fill 24 bits, read back as four digits of six. Missing bytes count as zero and
    // their digits become "=": "Hi" gives "SGk=".
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(text[i])) << 16;
    if (left > 1) group |= static_cast<uint32_t>(static_cast<unsigned char>(text[i + 1])) << 8;
    if (left > 2) group |= static_cast<unsigned char>(text[i + 2]);
    out += digits[(group >> 18) & 0x3F];
    out += digits[(group >> 12) & 0x3F];
    out += left > 1 ? digits[(group >> 6) & 0x3F] : '=';
    out += left > 2 ? digits[group & 0x3F] : '=';
  }
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (const char* escape = ShortEscape(text[i])) {
      out += escape;
    } else if (c == '"') {
      out += "\\\"";
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else if (c >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text.substr(i));
      if (length == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      out.append(text.substr(i, length));
      i += length;
      continue;
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

JsonObject& JsonObject::Add(std::string_view key, std::string_view text) {
  AddRaw(key, JsonString(text));
  if (!IsUtf8(text)) AddRaw(std::string(key) + "Base64", QuotedBase64(text));
  return *this;
}

JsonObject& JsonObject::Add(std::string_view key, int64_t number) {
  return AddRaw(key, std::to_string(number));
}

JsonObject& JsonObject::Add(std::string_view key, bool flag) {
  return AddRaw(key, flag ? "true" : "false");
}

JsonObject& JsonObject::Add(std::string_view key, const std::vector<std::string>& texts) {
  std::string list = "[";
  // Filled alongside `list`, because a bad text may come last. It holds the valid texts too, so
  // positions match in both arrays.
  std::string exact = "[";
  bool allUtf8 = true;
  for (const std::string& text : texts) {
    const char* separator = list.size() > 1 ? "," : "";
    list += separator + JsonString(text);
    exact += separator + QuotedBase64(text);
    allUtf8 = allUtf8 && IsUtf8(text);
  }
  AddRaw(key, list + "]");
  if (!allUtf8) AddRaw(std::string(key) + "Base64", exact + "]");
  return *this;
}

JsonObject& JsonObject::AddRaw(std::string_view key, std::string_view json) {
  // A length of 1 is the opening brace alone, so the first member gets no comma. `json` is
  // appended unchecked and must be one complete value.
  if (body_.size() > 1) body_ += ",";
  body_ += JsonString(key);
  body_ += ":";
  body_ += json;
  return *this;
}

JsonObject& JsonObject::AddPlain(std::string_view key, std::string_view text) {
  // Bytes that are not UTF-8 become U+FFFD here and their values are lost.
  return AddRaw(key, JsonString(text));
}

}  // namespace tolvern::tool
