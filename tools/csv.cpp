#include "csv.h"

#include "tolvern/error.h"
#include "tool.h"

namespace tolvern::tool {
namespace {

std::string Line(int line) {
  return "line " + std::to_string(line);
}

bool IsBlank(const std::string& text) {
  return text.find_first_not_of(" \t") == std::string::npos;
}

}  // namespace

std::vector<CsvRecord> ParseCsv(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<CsvRecord> records;
  CsvRecord record;
  std::string field;
  int line = 1;
  bool recordStarted = false;  // anything (a field or a separator) seen on this record
  record.line = 1;

  auto endField = [&] {
    record.fields.push_back(std::move(field));
    field.clear();
  };
  auto endRecord = [&] {
    // An empty line is no record; a line with only separators is one of empty fields.
    if (recordStarted) {
      endField();
      records.push_back(std::move(record));
    }
    record = CsvRecord();
    field.clear();
    recordStarted = false;
  };
  auto lineBreakAt = [&](std::size_t& i) {  // a line break at i: "\n", "\r\n" or "\r"
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    ++line;
  };

  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!recordStarted && field.empty()) record.line = line;
    if (c == '"' && field.empty() && (i == 0 || !recordStarted || text[i - 1] == ',')) {
      // A quoted field: up to the quote that is not doubled.
      const int startLine = line;
      recordStarted = true;
      bool closed = false;
      for (++i; i < text.size(); ++i) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field.push_back('"');
            ++i;
            continue;
          }
          closed = true;
          break;
        }
        if (text[i] == '\n' || text[i] == '\r') {
          const std::size_t from = i;
          lineBreakAt(i);
          field.append(text.substr(from, i - from + 1));
          continue;
        }
        field.push_back(text[i]);
      }
      if (!closed) throw InputError(Line(startLine) + ": a quoted field has no closing quote");
      const std::size_t next = i + 1;
      if (next < text.size() && text[next] != ',' && text[next] != '\n' && text[next] != '\r')
        throw InputError(Line(line) + ": text after the closing quote of a field");
      if (next >= text.size() || text[next] != ',') continue;
      endField();
      ++i;  // the comma
      continue;
    }
    if (c == ',') {
      recordStarted = true;
      endField();
    } else if (c == '\n' || c == '\r') {
      lineBreakAt(i);
      endRecord();
    } else {
      recordStarted = true;
      field.push_back(c);
    }
  }
  endRecord();
  return records;
}

std::shared_ptr<CDataSet> DataSetFromCsv(std::string_view text) {
  const std::vector<CsvRecord> records = ParseCsv(text);
  if (records.empty()) throw InputError("the file is empty: its first line must name the columns");
  const CsvRecord& header = records.front();
  CDataRow names;  // catches repeated names the way a row does: without regard to case
  for (std::size_t i = 0; i < header.fields.size(); ++i) {
    const std::string& name = header.fields[i];
    if (IsBlank(name))
      throw InputError(Line(header.line) + ": column " + std::to_string(i + 1) +
                       " of the header has no name");
    if (!names.AddColumn(name, ""))
      throw InputError(Line(header.line) + ": the column name \"" + name +
                       "\" appears twice (names are compared without regard to case)");
  }
  if (records.size() == 1)
    throw InputError("the file has a header but no rows (an empty data set travels as empty text)");

  auto set = std::make_shared<CDataSet>();
  for (std::size_t r = 1; r < records.size(); ++r) {
    const CsvRecord& record = records[r];
    if (record.fields.size() != header.fields.size())
      throw InputError(Line(record.line) + ": " + std::to_string(record.fields.size()) +
                       " fields, but the header names " + std::to_string(header.fields.size()) +
                       " columns");
    auto row = std::make_shared<CDataRow>();
    for (std::size_t i = 0; i < record.fields.size(); ++i)
      row->AddColumn(header.fields[i], record.fields[i]);
    std::string stream;
    try {  // the library refuses a row that would not arrive as written
      CDataSet one;
      one.AddRow(row);
      stream = one.CreateDataSetStream();
    } catch (const Error& e) {
      throw InputError(Line(record.line) + ": " + e.Description());
    }
    // No message text may hold the frame end. The separators start and end with "\", so only
    // a name or a value itself can hold it.
    if (stream.find("!>") != std::string::npos)
      throw InputError(Line(record.line) + ": a value or column name holds the frame end \"!>\"");
    set->AddRow(row);
  }
  return set;
}

}  // namespace tolvern::tool
