// Reading CSV text into a data set for `tolvern send-table`.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tolvern/datasets.h"

namespace tolvern::tool {

/// One record of a CSV text: its fields, and the line it starts on (from 1).
struct CsvRecord {
  std::vector<std::string> fields;
  int line = 0;
};

/// Splits CSV text into records. Fields are separated by ",", records by "\n", "\r\n" or "\r";
/// a field that starts with a double quote runs to the closing quote and may hold commas, line
/// breaks and "" for one quote. A leading UTF-8 byte order mark and empty lines are skipped.
/// Raises InputError for an unterminated quoted field or text after a closing quote.
std::vector<CsvRecord> ParseCsv(std::string_view text);

/// The data set of a CSV text: the first record names the columns, each further record is one
/// row. Raises InputError (naming the line) for a blank or repeated column name, a record whose
/// field count differs from the header's, a text without data rows, and a row that would not read
/// back the same from the data set stream (a value holding a separator of the format or the
/// frame end "!>", or a row too short for the reader to keep).
std::shared_ptr<CDataSet> DataSetFromCsv(std::string_view text);

}  // namespace tolvern::tool
