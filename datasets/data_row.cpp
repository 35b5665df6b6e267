// CDataRow: the row's columns, kept under the name each was added with.
#include <utility>

#include "tolvern/datasets.h"

namespace tolvern {

std::shared_ptr<CDataColumn> CDataRow::AddColumn(const std::string& ColumnName,
                                                 const std::string& ColumnValue) {
  return Traced("CDataRow.AddColumn", [&]() -> std::shared_ptr<CDataColumn> {
    // Of two columns of one name (without regard to case) the first one stays.
    if (columns_.Contains(ColumnName)) return nullptr;
    auto column = std::make_shared<CDataColumn>();
    column->ColumnValue(ColumnValue);
    column->ColumnName(ColumnName);
    columns_.Add(column, ColumnName);
    return column;
  });
}

void CDataRow::AddParsedColumn(std::string_view name, std::string_view value) {
  std::string key(name);
  if (columns_.Contains(key)) return;
  auto column = std::make_shared<CDataColumn>();
  column->ColumnValue(std::string(value));
  columns_.Add(column, key);
  column->ColumnName(std::move(key));
}

std::shared_ptr<CDataColumn> CDataRow::GetColumn(int32_t index) const {
  return columns_.Item(index);
}

std::shared_ptr<CDataColumn> CDataRow::GetColumn(const std::string& name) const {
  return columns_.Item(name);
}

int32_t CDataRow::CountColumns() const noexcept {
  return columns_.Count();
}

void CDataRow::RemoveColumn(int32_t index) {
  columns_.Remove(index);
}

void CDataRow::RemoveColumn(const std::string& name) {
  columns_.Remove(name);
}

std::string CDataRow::GetColumnValue(int32_t index) const noexcept {
  try {
    return columns_.Item(index)->ColumnValue();
  } catch (...) {
    return std::string();
  }
}

std::string CDataRow::GetColumnValue(const std::string& name) const noexcept {
  try {
    const CDataColumn* column = FindColumn(name);
    return column ? column->ColumnValue() : std::string();
  } catch (...) {
    return std::string();
  }
}

const CDataColumn* CDataRow::FindColumn(const std::string& name) const noexcept {
  try {
    if (!columns_.Contains(name)) return nullptr;
    return columns_.Item(name).get();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace tolvern
