// The parameter list stream of an RPC record: each entry's text followed by "\,\".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tolvern/collection.h"

namespace tolvern::detail {

constexpr std::string_view kParamSeparator = "\\,\\";

/// Every entry's text followed by "\,\"; empty for an absent or empty list. Raises error 5
/// (naming "\,\") for an entry that would not read back as itself. Suffix
/// " - Tolvern.DLL->CRPC.CreateCollectionStream()".
std::string CreateCollectionStream(const std::shared_ptr<Collection<std::string>>& list);

/// The entries of a parameter list stream: the pieces between the separators, and the last
/// piece only when it is not blank. nullptr when that gives no entries. Suffix
/// " - Tolvern.DLL->CRPC.ParseCollectionStream()".
std::shared_ptr<Collection<std::string>> ParseCollectionStream(std::string_view text);

}  // namespace tolvern::detail
