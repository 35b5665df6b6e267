// The options of `tolvern`: one table, from which the parser takes what each option means and
// the help texts take what each option does.
#pragma once

#include <string>
#include <vector>

#include "tool.h"

namespace tolvern::tool {

/// One option of the command line. Adding one to the tool is one entry in the table
/// (options.cpp) and the member of CommandLine it sets; the help lists it from the entry.
struct Option {
  const char* name;      ///< the long name, without "--"
  char letter;           ///< the short letter, 0 for none
  const char* value;     ///< the value's name; nullptr for a flag; in brackets when optional
  const char* commands;  ///< the commands it applies to, space-separated; "" for every command
  const char* help;      ///< what it does, one sentence for the help texts
  /// Sets what the option says in `line` from its `value` ("" for a flag, or for an optional
  /// value left out). Raises InputError for a bad value.
  void (*apply)(CommandLine& line, const std::string& value);
};

/// Every option, in the order the help lists them.
const std::vector<Option>& Options();

/// The option named `name` (without "--"), or nullptr.
const Option* FindOption(const std::string& name);

/// The option whose short letter is `letter`, or nullptr.
const Option* FindLetter(char letter);

/// Whether `option` applies to `command` (every option applies to "").
bool AppliesTo(const Option& option, const std::string& command);

/// Whether the option's value may be left out ("--stats" or "--stats 2").
inline bool ValueOptional(const Option& option) {
  return option.value != nullptr && option.value[0] == '[';
}

}  // namespace tolvern::tool
