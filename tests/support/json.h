// A small JSON reader for tests that check the tool's --json output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvern::test {

/// One JSON value. Members of an object keep their order.
struct Json {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::vector<std::pair<std::string, Json>> members;

  /// The whole of `text` as one JSON value (surrounding white space allowed), or nullopt.
  static std::optional<Json> Parse(std::string_view text);

  /// The member `key` of an object; a null value when there is none.
  const Json& operator[](const std::string& key) const;
  /// Element `index` of an array; a null value outside.
  const Json& operator[](std::size_t index) const;
  bool Has(const std::string& key) const;
  bool IsNull() const { return type == Type::Null; }
};

}  // namespace tolvern::test
