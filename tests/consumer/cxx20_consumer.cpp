// A C++20 program using the installed library: the package must leave the language standard to
// the program (a C++17 flag from it would stop this from compiling). A data set built from a
// span of C++20 aggregates travels through its stream and reads back.
#include <tolvern/tolvern.h>

#include <compare>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <vector>

static_assert(__cplusplus >= 202002L, "compiled as C++20");

struct City {
  std::string name;
  std::string country;
  auto operator<=>(const City&) const = default;
};

std::shared_ptr<tolvern::CDataSet> Table(std::span<const City> cities) {
  auto table = std::make_shared<tolvern::CDataSet>();
  for (const City& city : cities) {
    auto row = std::make_shared<tolvern::CDataRow>();
    row->AddColumn("Name", city.name);
    row->AddColumn("Country", city.country);
    table->AddRow(row);
  }
  return table;
}

int main() {
  const std::vector<City> cities{{.name = "Oslo", .country = "Norway"},
                                 {.name = "Lima", .country = "Peru"}};
  tolvern::CDataSet back;
  if (!back.ParseDataSetStream(Table(cities)->CreateDataSetStream())) return 1;
  std::vector<City> read;
  for (const auto& row : back)
    read.push_back(
        {.name = row->GetColumnValue("Name"), .country = row->GetColumnValue("Country")});
  if (read != cities || !read[0].name.starts_with("Os")) return 1;
  std::cout << read.size() << " cities read back\n";
  return 0;
}
