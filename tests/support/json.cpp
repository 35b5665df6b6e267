/*
 * Parses JSON text by recursive descent into a tree of Json values and looks members up in it.
 * Json::Parse runs a Reader over the text. The Reader keeps one position that its methods move
 * forward, and a failure at any depth comes back as nullopt through every caller. Lookups that
 * find nothing yield a shared null value, so they can be chained.
 */
#include "support/json.h"

#include <cstdlib>

namespace tolvern::test {
namespace {

// Holds a view of the text, which must outlive the Reader. The position at_ never passes the end
// of the text, which the substr calls rely on.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<Json> Document() {
    std::optional<Json> value = Value();
    Space();
    // Text left over after the value makes the whole parse fail, so "1 2" gives nullopt.
    if (!value || at_ != text_.size()) return std::nullopt;
    return value;
  }

 private:
  void Space() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  // Skips white space, then consumes c only if it comes next. On false the position rests on the
  // next other character, so the caller can try something else.
  bool Take(char c) {
    Space();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool Word(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // Chooses the kind of value by its first character, without consuming it. Object, Array and
  // String step over their opening character themselves.
  std::optional<Json> Value() {
    Space();
    if (at_ >= text_.size()) return std::nullopt;
    Json v;
    const char c = text_[at_];
    if (c == '{') return Object();
    if (c == '[') return Array();
    if (c == '"') {
      std::optional<std::string> s = String();
      if (!s) return std::nullopt;
      v.type = Json::Type::String;
      v.text = std::move(*s);
      return v;
    }
    if (Word("null")) return v;
    if (Word("true") || Word("false")) {
      v.type = Json::Type::Bool;
      // c was read before Word moved the position, so it still tells true from false.
      v.boolean = c == 't';
      return v;
    }
    // strtod needs a terminated string, which a view does not promise, hence the copy.
    const std::string rest(text_.substr(at_));
    char* end = nullptr;
    v.number = std::strtod(rest.c_str(), &end);
    // The test on c turns away texts that strtod would accept, such as "inf" or "+1".
    if (end == rest.c_str() || !(c == '-' || (c >= '0' && c <= '9'))) return std::nullopt;
    at_ += static_cast<std::size_t>(end - rest.c_str());
    v.type = Json::Type::Number;
    return v;
  }

  std::optional<Json> Object() {
    Json v;
    v.type = Json::Type::Object;
    ++at_;
    // The empty object is settled here because the loop demands a key after "{" and after each
    // comma. So {"a":1,} fails.
    if (Take('}')) return v;
    do {
      Space();
      std::optional<std::string> key = String();
      if (!key || !Take(':')) return std::nullopt;
      std::optional<Json> member = Value();
      if (!member) return std::nullopt;
      v.members.emplace_back(std::move(*key), std::move(*member));
    } while (Take(','));
    if (!Take('}')) return std::nullopt;
    return v;
  }

  std::optional<Json> Array() {
    Json v;
    v.type = Json::Type::Array;
    ++at_;
    if (Take(']')) return v;
    do {
      std::optional<Json> item = Value();
      if (!item) return std::nullopt;
      v.items.push_back(std::move(*item));
    } while (Take(','));
    if (!Take(']')) return std::nullopt;
    return v;
  }

  // Writes the code point in one to four bytes, six bits in each following byte. For example
  // 0x20AC becomes E2 82 AC.
  static void AppendUtf8(std::string& out, unsigned long code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::optional<unsigned long> Hex4() {
    if (at_ + 4 > text_.size()) return std::nullopt;
    const std::string digits(text_.substr(at_, 4));
    char* end = nullptr;
    const unsigned long code = std::strtoul(digits.c_str(), &end, 16);
    // Fewer than four hex digits stop strtoul early, and end then falls short.
    if (end != digits.c_str() + 4) return std::nullopt;
    at_ += 4;
    return code;
  }

  std::optional<std::string> String() {
    if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
    ++at_;
    std::string out;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;  // must be escaped
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ >= text_.size()) return std::nullopt;
      const char e = text_[at_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::optional<unsigned long> code = Hex4();
          if (!code) return std::nullopt;
          if (*code >= 0xD800 && *code <= 0xDBFF && Word("\\u")) {
            std::optional<unsigned long> low = Hex4();
            if (!low) return std::nullopt;
            // Joins a surrogate pair into one code point: D83D and DE00 give 0x10000 + 0xF400 +
            // 0x200 = 0x1F600.
            code = 0x10000 + ((*code - 0xD800) << 10) + (*low - 0xDC00);
          }
          AppendUtf8(out, *code);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// The static object lives until the program ends, so references to it stay valid whichever Json
// was asked.
const Json& NullValue() {
  static const Json null;
  return null;
}

}  // namespace

std::optional<Json> Json::Parse(std::string_view text) {
  return Reader(text).Document();
}

// With duplicate keys the first one wins. A value that is no object has no members and so gives
// null as well; Has tells an absent member from one that is null.
const Json& Json::operator[](const std::string& key) const {
  for (const auto& [name, value] : members)
    if (name == key) return value;
  return NullValue();
}

const Json& Json::operator[](std::size_t index) const {
  return index < items.size() ? items[index] : NullValue();
}

bool Json::Has(const std::string& key) const {
  for (const auto& member : members)
    if (member.first == key) return true;
  return false;
}

}  // namespace tolvern::test
