/// @file
/// A value of any type handed to a remote procedure call: text, integer, floating, boolean or
/// list.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvern {

class Value;
/// A list of values; as a call's parameters its elements become the parameter texts.
using ValueList = std::vector<Value>;

/// One value of any type. Every kind but a list has a text: a number as its shortest round-trip
/// decimal text, a boolean as "True" or "False", a text unchanged, a char as itself. Nothing of
/// it raises but for want of memory (std::bad_alloc). A plain value without locks: any thread
/// may use one, and several may read one at once, as with a standard container.
class Value {
 public:
  /// What the value was made from.
  enum class Kind { Text, Integer, Floating, Boolean, List };

  Value() = default;  ///< the empty text
  ///@{
  /// A text, unchanged (a null `const char*` is the empty text; a literal stays text, never
  /// bool).
  Value(std::string text) : text_(std::move(text)) {}
  Value(std::string_view text) : text_(text) {}
  Value(const char* text) : text_(text ? text : "") {}
  ///@}
  /// A character: the one-character text. (signed char and unsigned char are the types of
  /// int8_t and uint8_t, small numbers: they are integers below.)
  Value(char c) : text_(1, c) {}
  /// "True" or "False".
  Value(bool b) : kind_(Kind::Boolean), text_(b ? "True" : "False") {}
  /// A list; as the only value of a call it stands for its elements.
  Value(ValueList list) : kind_(Kind::List), list_(std::move(list)) {}

  /// An integer, as its decimal text.
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>,
                                      int> = 0>
  Value(I number) : kind_(Kind::Integer), text_(ToChars(number)) {}

  /// A floating-point number, as its shortest text that reads back to the same number.
  template <class F, std::enable_if_t<std::is_floating_point_v<F>, int> = 0>
  Value(F number) : kind_(Kind::Floating), text_(ToChars(number)) {}

  /// What the value was made from.
  Kind kind() const noexcept { return kind_; }
  /// Whether the value is a list.
  bool IsList() const noexcept { return kind_ == Kind::List; }
  /// The text of a value that is not a list; empty for a list.
  const std::string& Text() const noexcept { return text_; }
  /// The elements of a list; empty for any other kind.
  const ValueList& List() const noexcept { return list_; }

 private:
  template <class N>
  static std::string ToChars(N number) {
    char buf[64];
    auto result = std::to_chars(buf, buf + sizeof buf, number);
    return std::string(buf, result.ptr);
  }

  Kind kind_ = Kind::Text;
  std::string text_;
  ValueList list_;
};

}  // namespace tolvern
