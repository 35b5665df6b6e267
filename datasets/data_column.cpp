// CDataColumn: a name and a text value, stored unchanged.
#include <utility>

#include "tolvern/datasets.h"

namespace tolvern {

void CDataColumn::ColumnName(const std::string& name) {
  name_ = name;
}
void CDataColumn::ColumnName(std::string&& name) noexcept {
  name_ = std::move(name);
}
void CDataColumn::ColumnValue(const std::string& value) {
  value_ = value;
}
void CDataColumn::ColumnValue(std::string&& value) noexcept {
  value_ = std::move(value);
}

}  // namespace tolvern
