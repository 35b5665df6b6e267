// CDataSet: rows by position, and the search by a column's value.
#include "tolvern/datasets.h"

namespace tolvern {

void CDataSet::AddRow(const std::shared_ptr<CDataRow>& DataRow) {
  rows_.Add(DataRow);
}

std::shared_ptr<CDataRow> CDataSet::GetRowByColumn(
    const std::string& szColumnName, const std::string& szColumnValue) const noexcept {
  // Rows share no schema: a row without the column (or an absent row) is passed over rather
  // than ending the search.
  for (const auto& row : rows_) {
    if (!row) continue;
    const CDataColumn* column = row->FindColumn(szColumnName);
    if (column && column->ColumnValue() == szColumnValue) return row;
  }
  return nullptr;
}

std::shared_ptr<CDataRow> CDataSet::GetRow(int32_t index) const {
  return rows_.Item(index);
}

std::shared_ptr<CDataRow> CDataSet::GetRow(const std::string& key) const {
  return rows_.Item(key);
}

int32_t CDataSet::CountRows() const noexcept {
  return rows_.Count();
}

void CDataSet::RemoveRow(int32_t index) {
  rows_.Remove(index);
}

void CDataSet::RemoveRow(const std::string& key) {
  rows_.Remove(key);
}

}  // namespace tolvern
