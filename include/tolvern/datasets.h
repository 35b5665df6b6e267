/// @file
/// Data sets: tables of text values (CDataSet of CDataRow of CDataColumn) and their text form.
///
/// Threads: the three classes are plain records without locks, like standard containers. Any
/// thread may use them, one thread at a time per object; several threads may read one object at
/// once (its const members) while none changes it. A row held by two data sets (AddRow stores
/// the row itself) is one object for these rules. Records the library hands over (a received
/// message's DataSet(), a call's returned data set) are the host's once the handler or the call
/// that handed them over has returned.
///
/// Errors: only what the comments name (no suffix unless one is given), and std::bad_alloc for
/// want of memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tolvern/collection.h"
#include "tolvern/export.h"

namespace tolvern {

/// One named text value of a row. Raises nothing of its own. A plain record: any thread, one
/// at a time (see the file's comment).
class TOLVERN_API CDataColumn {
 public:
  /// A column with an empty name and an empty value.
  CDataColumn() = default;
  ///@{
  /// The column's name, read and written. Renaming a column held by a row does not change the
  /// key it is found by.
  const std::string& ColumnName() const noexcept { return name_; }
  void ColumnName(const std::string& name);
  void ColumnName(std::string&& name) noexcept;
  ///@}
  ///@{
  /// The column's text value, read and written (any text; "" when empty).
  const std::string& ColumnValue() const noexcept { return value_; }
  void ColumnValue(const std::string& value);
  void ColumnValue(std::string&& value) noexcept;
  ///@}

 private:
  std::string name_;
  std::string value_;
};

/// A row: named columns in the order they were added. Names are unique without regard to case
/// and fixed when a column is added (renaming a column later does not change its key). A plain
/// record: any thread, one at a time (see the file's comment).
class TOLVERN_API CDataRow {
 public:
  /// Iterates the columns in order, yielding const std::shared_ptr<CDataColumn>&.
  using const_iterator = Collection<std::shared_ptr<CDataColumn>>::const_iterator;

  /// A row without columns.
  CDataRow() = default;

  /// Appends a new column and returns it; returns nullptr (and changes nothing) when the row
  /// already holds a column of that name (without regard to case). Raises nothing of its own:
  /// a name or value that could not travel is refused only when the data set is written.
  std::shared_ptr<CDataColumn> AddColumn(const std::string& ColumnName,
                                         const std::string& ColumnValue);
  ///@{
  /// The column at a 1-based position (errc::kSubscriptOutOfRange, 9, outside 1..CountColumns())
  /// or under a name, without regard to case (errc::kInvalidCall, 5, when missing). No suffix.
  std::shared_ptr<CDataColumn> GetColumn(int32_t index) const;
  std::shared_ptr<CDataColumn> GetColumn(const std::string& name) const;
  ///@}
  /// The number of columns.
  int32_t CountColumns() const noexcept;
  ///@{
  /// Removes a column; those behind it move up and its name is free again. Raises 9 or 5 as
  /// GetColumn does, and then removes nothing.
  void RemoveColumn(int32_t index);
  void RemoveColumn(const std::string& name);
  ///@}
  ///@{
  /// The value of the column GetColumn would give, or "" when there is none. Never raises.
  std::string GetColumnValue(int32_t index) const noexcept;
  std::string GetColumnValue(const std::string& name) const noexcept;
  ///@}

  ///@{
  /// The columns in the order they were added.
  const_iterator begin() const { return columns_.begin(); }
  const_iterator end() const { return columns_.end(); }
  ///@}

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
/// the very row objects handed to AddRow. A plain record: any thread, one at a time (see the
/// file's comment).
class TOLVERN_API CDataSet {
 public:
  /// Iterates the rows in order, yielding const std::shared_ptr<CDataRow>&.
  using const_iterator = Collection<std::shared_ptr<CDataRow>>::const_iterator;

  /// A data set without rows.
  CDataSet() = default;

  /// Appends the row itself (not a copy). Any row is stored, an empty or absent one included
  /// (an absent row makes CreateDataSetStream raise 91).
  void AddRow(const std::shared_ptr<CDataRow>& DataRow);
  /// The first row whose column `szColumnName` (case-insensitive) holds exactly `szColumnValue`;
  /// rows without that column are skipped. nullptr when no row matches. Never throws.
  std::shared_ptr<CDataRow> GetRowByColumn(const std::string& szColumnName,
                                           const std::string& szColumnValue) const noexcept;
  ///@{
  /// The row at a 1-based position (errc::kSubscriptOutOfRange, 9, outside 1..CountRows()).
  /// Rows have no names: a text always raises errc::kInvalidCall (5). No suffix.
  std::shared_ptr<CDataRow> GetRow(int32_t index) const;
  std::shared_ptr<CDataRow> GetRow(const std::string& key) const;
  ///@}
  /// The number of rows.
  int32_t CountRows() const noexcept;
  ///@{
  /// Removes the row at a 1-based position; the rows behind it move up. Raises 9 or 5 as
  /// GetRow does, and then removes nothing.
  void RemoveRow(int32_t index);
  void RemoveRow(const std::string& key);
  ///@}

  /// The data set stream: per row with columns, `name\F;\value\C;\` per column, then `\R;\`;
  /// "" for a set without such rows. Raises errc::kInvalidCall (5) for a column name that is
  /// blank or a name or value that contains or completes a separator (the description names
  /// it), and errc::kObjectNotSet (91) for an absent row; each with the suffix
  /// " - Tolvern.DLL->CDataSet.CreateDataSetStream()".
  std::string CreateDataSetStream() const;
  /// Appends the rows read from a data set stream. False (nothing added) for text that is not a
  /// stream; misfitting rows and columns are skipped. Malformed text is no error: raises nothing
  /// but for want of memory (the rows appended before then stay).
  bool ParseDataSetStream(std::string_view szStream);

  ///@{
  /// The rows in order.
  const_iterator begin() const { return rows_.begin(); }
  const_iterator end() const { return rows_.end(); }
  ///@}

 private:
  Collection<std::shared_ptr<CDataRow>> rows_;
};

}  // namespace tolvern
