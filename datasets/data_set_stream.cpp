// The data set stream: for each row with columns, "name\F;\value\C;\" per column, then "\R;\".
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "tolvern/datasets.h"

namespace tolvern {
namespace {

constexpr std::string_view kField = "\\F;\\";
constexpr std::string_view kColumnEnd = "\\C;\\";
constexpr std::string_view kRowEnd = "\\R;\\";
// The reader's minimum length, for the whole stream and for each row piece alike.
constexpr std::size_t kMinimumLength = kField.size() + kColumnEnd.size() + kRowEnd.size() + 1;

constexpr std::string_view kWhat = "a column name or value";

}  // namespace

std::string CDataSet::CreateDataSetStream() const {
  return Traced("CDataSet.CreateDataSetStream", [&] {
    std::size_t total = 0;
    for (const auto& row : rows_) {
      if (!row) throw Error::Standard(errc::kObjectNotSet);
      if (row->CountColumns() == 0) continue;
      for (const auto& column : *row)
        total += column->ColumnName().size() + column->ColumnValue().size() + kField.size() +
                 kColumnEnd.size();
      total += kRowEnd.size();
    }

    std::string out;
    out.reserve(total);
    // Each cut that ParseDataSetStream will make is checked against the place the separator was
    // written, at every level of the split (rows, then columns, then the name from the value):
    // a name or value that contains a separator, or completes one with its neighbours, would
    // otherwise read back as different pieces.
    for (const auto& row : rows_) {
      if (row->CountColumns() == 0) continue;
      const std::size_t rowStart = out.size();
      for (const auto& column : *row) {
        const std::string& name = column->ColumnName();
        // The reader skips a column whose name is blank.
        if (detail::TrimSpaces(name).empty())
          throw detail::ReadBackError("a column name", "it is blank");
        const std::size_t columnStart = out.size();
        out.append(name).append(kField).append(column->ColumnValue());
        const std::size_t columnEnd = out.size();
        out.append(kColumnEnd);

        const std::string_view all(out);
        if (!detail::NextCutAt(all, columnStart, kColumnEnd, columnEnd))
          throw detail::SeparatorError(kWhat, kColumnEnd);
        const std::string_view piece = all.substr(columnStart, columnEnd - columnStart);
        if (!detail::NextCutAt(piece, 0, kField, name.size()) ||
            piece.find(kField, name.size() + kField.size()) != std::string_view::npos)
          throw detail::SeparatorError(kWhat, kField);
      }
      // The reader skips a row piece shorter than its minimum: such a row gets one more column
      // terminator, which makes it long enough (its shortest form, one character, "\F;\" and
      // "\C;\", has 9) and which every reader passes over as an empty column piece.
      if (detail::TrimSpaces(std::string_view(out).substr(rowStart)).size() < kMinimumLength)
        out.append(kColumnEnd);
      const std::size_t rowEnd = out.size();
      out.append(kRowEnd);
      if (!detail::NextCutAt(out, rowStart, kRowEnd, rowEnd))
        throw detail::SeparatorError(kWhat, kRowEnd);
    }
    return out;
  });
}

bool CDataSet::ParseDataSetStream(std::string_view szStream) {
  return Traced("CDataSet.ParseDataSetStream", [&] {
    if (detail::TrimSpaces(szStream).size() < kMinimumLength) return false;
    if (!detail::EndsWith(szStream, kRowEnd)) return false;

    // The piece after the last row terminator is empty and ignored.
    std::vector<std::pair<std::string_view, std::string_view>> columns;  // one row's, reused
    std::size_t rowStart = 0;
    for (std::size_t rowEnd; (rowEnd = szStream.find(kRowEnd, rowStart)) != std::string_view::npos;
         rowStart = rowEnd + kRowEnd.size()) {
      const std::string_view rowPiece = szStream.substr(rowStart, rowEnd - rowStart);
      if (detail::TrimSpaces(rowPiece).size() < kMinimumLength) continue;

      // The piece after the row's last column terminator is ignored, whatever it holds.
      columns.clear();
      std::size_t columnStart = 0;
      for (std::size_t columnEnd;
           (columnEnd = rowPiece.find(kColumnEnd, columnStart)) != std::string_view::npos;
           columnStart = columnEnd + kColumnEnd.size()) {
        const std::string_view piece = rowPiece.substr(columnStart, columnEnd - columnStart);
        const std::size_t field = piece.find(kField);
        if (field == std::string_view::npos) continue;
        const std::size_t valueStart = field + kField.size();
        if (piece.find(kField, valueStart) != std::string_view::npos) continue;
        const std::string_view name = piece.substr(0, field);
        if (detail::TrimSpaces(name).empty()) continue;
        columns.emplace_back(name, piece.substr(valueStart));
      }
      if (columns.empty()) continue;
      auto row = std::make_shared<CDataRow>();
      row->ReserveColumns(columns.size());
      for (const auto& [name, value] : columns) row->AddParsedColumn(name, value);
      rows_.Add(std::move(row));
    }
    return true;
  });
}

}  // namespace tolvern
