// CRPC::ParseRPCStream on arbitrary text: it must agree with the reference reader, leave the
// record unchanged when it answers false, raise nothing but the overflow of the call number
// (with the record's first field untouched), and write back to a stream that reads as the
// same record. The call number's conversion is also checked against strtod for short texts.
#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include "common/numeric_text.h"
#include "fuzz_support.h"
#include "tolvern/error.h"
#include "tolvern/rpc.h"

using namespace tolvern;
using namespace tolvern::fuzz;

namespace {

// A record with every field set, so that a parse that answers false can be seen to leave it.
void Fill(CRPC& rpc) {
  rpc.RPCSender("10.0.0.7:1043");
  rpc.SetRPCID(-5);
  rpc.SetParamValues(ValueList{"p", "q"});
  auto set = std::make_shared<CDataSet>();
  auto row = std::make_shared<CDataRow>();
  row->AddColumn("Name", "Alice");
  row->AddColumn("City", "Oslo");
  set->AddRow(row);
  rpc.SetReturnDataSet(set);
  rpc.SetReturnString("done");
}

// GetNumericText and the 32-bit conversion against the plain definition: a number is digits
// with optional sign, point and exponent; its value rounds to the nearest integer, a half to
// even. Short texts only, where a double holds the value exactly enough.
void CheckNumber(std::string_view field) {
  const std::string_view trimmed = Trim(field);
  if (trimmed.size() > 12) return;
  static const std::regex number(R"(^[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?$)");
  const std::string text(trimmed);
  const bool isNumber = std::regex_match(text, number);
  const std::string_view numeric = detail::GetNumericText(field);
  Require(numeric == (isNumber ? trimmed : std::string_view("0")),
          "GetNumericText disagrees with the definition of a number", text);
  if (!isNumber) return;
  std::fesetround(FE_TONEAREST);
  const double rounded = std::nearbyint(std::strtod(text.c_str(), nullptr));
  const bool fits = rounded >= -2147483648.0 && rounded <= 2147483647.0;
  int32_t value = 0;
  const bool converted = detail::TryNumericTextToInt32(numeric, value);
  Require(converted == fits && (!fits || value == static_cast<int32_t>(rounded)),
          "the call number converts differently from its rounded value", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  CheckNumber(input.substr(0, input.find("{\\,\\}")));

  CRPC rpc;
  Fill(rpc);
  const RpcValue before = Snapshot(rpc);
  bool parsed = false;
  bool overflowed = false;
  try {
    parsed = rpc.ParseRPCStream(input);
  } catch (const Error& e) {
    Require(e.Number() == errc::kOverflow, "ParseRPCStream raised an error other than overflow",
            e.what());
    overflowed = true;
  }
  Require(rpc.RPCSender() == "10.0.0.7:1043", "ParseRPCStream changed RPCSender");
  if (!parsed) Require(Snapshot(rpc) == before, "ParseRPCStream changed a record it did not fill");

  bool expectedOverflow = false;
  const std::optional<RpcValue> expected = ReferenceRpc(input, expectedOverflow);
  Require(overflowed == expectedOverflow, "ParseRPCStream and the reference disagree on overflow");
  if (overflowed) return 0;

  // The filled record held a data set: a parse appends to it, so compare a fresh record.
  CRPC fresh;
  Require(fresh.ParseRPCStream(input) == parsed, "ParseRPCStream answers depend on the record");
  const std::optional<RpcValue> got =
      parsed ? std::optional<RpcValue>(Snapshot(fresh)) : std::nullopt;
  Require(got == expected, "ParseRPCStream disagrees with the reference",
          "got " + (got ? Describe(*got) : std::string("false")) + "\nexpected " +
              (expected ? Describe(*expected) : std::string("false")));
  if (!parsed) return 0;

  // Into the filled record the rows of piece 4 come behind the rows it held.
  RpcValue filled = *expected;  // parsed, so present
  Table rows = {{{"Name", "Alice"}, {"City", "Oslo"}}};
  if (filled.dataSet) rows.insert(rows.end(), filled.dataSet->begin(), filled.dataSet->end());
  filled.dataSet =
      ReferenceDataSet(Split(input, "{\\,\\}")[3]) ? std::optional<Table>(rows) : std::nullopt;
  Require(Snapshot(rpc) == filled, "ParseRPCStream into a filled record",
          "got " + Describe(Snapshot(rpc)) + "\nexpected " + Describe(filled));

  CheckRpcWritesBack(fresh);
  CheckRpcWritesBack(rpc);
  return 0;
}
