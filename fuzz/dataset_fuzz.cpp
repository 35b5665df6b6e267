// CDataSet::ParseDataSetStream on arbitrary text: it must agree with the reference reader,
// raise nothing, only ever append to a set, and write back to a stream that reads as the same
// rows.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "tolvern/datasets.h"
#include "tolvern/error.h"

using namespace tolvern;
using namespace tolvern::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  CDataSet set;
  bool parsed = false;
  try {
    parsed = set.ParseDataSetStream(input);
  } catch (const Error& e) {
    Finding("ParseDataSetStream raised", e.what());
  }
  const std::optional<Table> expected = ReferenceDataSet(input);
  const std::optional<Table> got = parsed ? std::optional<Table>(Snapshot(set)) : std::nullopt;
  Require(parsed || set.CountRows() == 0, "ParseDataSetStream answered false but added rows");
  Require(got == expected, "ParseDataSetStream disagrees with the reference",
          "got " + (got ? Describe(*got) : std::string("false")) + "\nexpected " +
              (expected ? Describe(*expected) : std::string("false")));
  if (!parsed) return 0;

  // Parsing appends behind the rows a set holds and leaves them as they are.
  CDataSet held;
  auto first = std::make_shared<CDataRow>();
  first->AddColumn("Held", "row");
  held.AddRow(first);
  Require(held.ParseDataSetStream(input), "ParseDataSetStream answered differently for a held set");
  Table want = {{{"Held", "row"}}};
  want.insert(want.end(), got->begin(), got->end());
  Require(held.GetRow(1) == first && Snapshot(held) == want,
          "ParseDataSetStream changed the rows a set already held");

  CheckDataSetWritesBack(set);
  return 0;
}
