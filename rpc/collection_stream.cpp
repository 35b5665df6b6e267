// The parameter list stream.
#include "rpc/collection_stream.h"

#include "common/text.h"

namespace tolvern::detail {

// The last entry gets a separator too, so a single empty entry becomes "\,\" and reads back as one
// empty entry, whereas an empty list gives no text and reads back as nullptr.
std::string CreateCollectionStream(const std::shared_ptr<Collection<std::string>>& list) {
  return Traced("CRPC.CreateCollectionStream", [&] {
    std::string out;
    if (!list) return out;
    std::size_t total = 0;
    for (const auto& entry : *list) total += entry.size() + kParamSeparator.size();
    out.reserve(total);
    for (const auto& entry : *list) {
      // An entry ending in "\," (or containing "\,\") would move the reader's cut.
      const std::size_t start = out.size();
      out.append(entry).append(kParamSeparator);
      // The entry "a\," is written as "a\,\,\", whose first separator begins at 1, not at the
      // entry's size of 3.
      if (!NextCutAt(out, start, kParamSeparator, start + entry.size()))
        throw SeparatorError("a parameter value", kParamSeparator);
    }
    return out;
  });
}

std::shared_ptr<Collection<std::string>> ParseCollectionStream(std::string_view text) {
  return Traced("CRPC.ParseCollectionStream", [&]() -> std::shared_ptr<Collection<std::string>> {
    if (text.empty()) return nullptr;
    auto list = std::make_shared<Collection<std::string>>();
    {
      std::size_t start = 0;
      // Empty pieces before a separator are kept, so that later parameters hold their positions.
      for (std::size_t cut; (cut = text.find(kParamSeparator, start)) != std::string_view::npos;
           start = cut + kParamSeparator.size())
        list->Add(std::string(text.substr(start, cut - start)));
      const std::string_view last = text.substr(start);
      // A stream ending in its separator leaves an empty tail, which is no entry.
      if (!TrimSpaces(last).empty()) list->Add(std::string(last));
    }
    if (list->Count() == 0) return nullptr;
    return list;
  });
}

}  // namespace tolvern::detail
