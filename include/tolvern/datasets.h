// Data sets: tables of text values (CDataSet of CDataRow of CDataColumn) and their text form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tolvern/collection.h"
#include "tolvern/export.h"

namespace tolvern {

/// One named text value of a row.
class TOLVERN_API CDataColumn {
 public:
  /// A column with an empty name and an empty value.
  CDataColumn() = default;
  /// The column's name. Renaming a column held by a row does not change the key it is found by.
  const std::string& ColumnName() const noexcept { return name_; }
  void ColumnName(const std::string& name);
  void ColumnName(std::string&& name) noexcept;
  /// The column's text value (any text; "" when empty).
  const std::string& ColumnValue() const noexcept { return value_; }
  void ColumnValue(const std::string& value);
  void ColumnValue(std::string&& value) noexcept;

 private:
  std::string name_;
  std::string value_;
};

/// A row: named columns in the order they were added. Names are unique without regard to case
/// and fixed when a column is added (renaming a column later does not change its key).
class TOLVERN_API CDataRow {
 public:
  /// Iterates the columns in order, yielding const std::shared_ptr<CDataColumn>&.
  using const_iterator = Collection<std::shared_ptr<CDataColumn>>::const_iterator;

  /// A row without columns.
  CDataRow() = default;

  /// Appends a new column and returns it; returns nullptr (and changes nothing) when the row
  /// already holds a column of that name.
  std::shared_ptr<CDataColumn> AddColumn(const std::string& ColumnName,
                                         const std::string& ColumnValue);
  /// The column at a 1-based position (error 9 outside) or under a name (error 5 when missing).
  std::shared_ptr<CDataColumn> GetColumn(int32_t index) const;
  std::shared_ptr<CDataColumn> GetColumn(const std::string& name) const;
  /// The number of columns.
  int32_t CountColumns() const noexcept;
  /// Removes a column; those behind it move up and its name is free again. Errors as GetColumn.
  void RemoveColumn(int32_t index);
  void RemoveColumn(const std::string& name);
  /// The value of the column GetColumn would give, or "" when there is none. Never throws.
  std::string GetColumnValue(int32_t index) const noexcept;
  std::string GetColumnValue(const std::string& name) const noexcept;

  /// The columns in the order they were added.
  const_iterator begin() const { return columns_.begin(); }
  const_iterator end() const { return columns_.end(); }

 private:
  friend class CDataSet;
  // The column stored under `name` (case-insensitive), or nullptr. Never throws.
  const CDataColumn* FindColumn(const std::string& name) const noexcept;
  // AddColumn for the stream reader: copies the pieces once; a present name is dropped.
  void AddParsedColumn(std::string_view name, std::string_view value);
  // Makes room for `count` columns in all.
  void ReserveColumns(std::size_t count) { columns_.Reserve(count); }

  Collection<std::shared_ptr<CDataColumn>> columns_;
};

/// A table of rows. Rows have no common schema and are reached by position only; the set holds
/// the very row objects handed to AddRow.
class TOLVERN_API CDataSet {
 public:
  /// Iterates the rows in order, yielding const std::shared_ptr<CDataRow>&.
  using const_iterator = Collection<std::shared_ptr<CDataRow>>::const_iterator;

  /// A data set without rows.
  CDataSet() = default;

  /// Appends the row itself (not a copy). Any row is stored, an empty or absent one included.
  void AddRow(const std::shared_ptr<CDataRow>& DataRow);
  /// The first row whose column `szColumnName` (case-insensitive) holds exactly `szColumnValue`;
  /// rows without that column are skipped. nullptr when no row matches. Never throws.
  std::shared_ptr<CDataRow> GetRowByColumn(const std::string& szColumnName,
                                           const std::string& szColumnValue) const noexcept;
  /// The row at a 1-based position (error 9 outside). Rows have no names: a text raises 5.
  std::shared_ptr<CDataRow> GetRow(int32_t index) const;
  std::shared_ptr<CDataRow> GetRow(const std::string& key) const;
  /// The number of rows.
  int32_t CountRows() const noexcept;
  /// Removes the row at a 1-based position (error 9 outside); the rows behind it move up. A text
  /// raises 5, as for GetRow.
  void RemoveRow(int32_t index);
  void RemoveRow(const std::string& key);

  /// The data set stream: per row with columns, "name\F;\value\C;\" per column, then "\R;\".
  /// Raises 5 (naming the separator) for a name or value that would not read back, 91 for an
  /// absent row.
  std::string CreateDataSetStream() const;
  /// Appends the rows read from a data set stream. False (nothing added) for text that is not a
  /// stream; misfitting rows and columns are skipped.
  bool ParseDataSetStream(std::string_view szStream);

  /// The rows in order.
  const_iterator begin() const { return rows_.begin(); }
  const_iterator end() const { return rows_.end(); }

 private:
  Collection<std::shared_ptr<CDataRow>> rows_;
};

}  // namespace tolvern
