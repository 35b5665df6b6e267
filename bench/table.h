// The one table the benchmark program prints: figures grouped by section, each optionally
// compared with another figure (its baseline) and checked against a bar.
//
// A row is a plain function `void Row(Table&)` that measures something and adds its figures.
// Rows are registered with TOLVERN_BENCH_ROW in any source file of bench/ and run in the order
// of their `order` number; a figure may name a baseline that another row adds, before or after
// it. Adding a row is: write the function, register it, nothing else.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace tolvern::bench {

/// Which way a figure improves: throughput up, latency and memory down.
enum class Better { kHigher, kLower };

struct Figure {
  Figure(std::string section, std::string key, std::string label, double value, std::string unit,
         Better better = Better::kHigher, std::string baseline = {}, double bar = 0)
      : section(std::move(section)),
        key(std::move(key)),
        label(std::move(label)),
        value(value),
        unit(std::move(unit)),
        better(better),
        baseline(std::move(baseline)),
        bar(bar) {}

  std::string section;  ///< "Baselines", "Records", "Transport", "Endpoints", ...
  std::string key;      ///< unique, stable id others compare with, e.g. "raw.pingpong64.median"
  std::string label;    ///< what was measured, as the table shows it
  double value = 0;
  std::string unit;  ///< "us", "msg/s", "MB/s", "MB", ...
  Better better = Better::kHigher;
  /// The key of the figure this one is compared with ("" for none): the table shows
  /// value / baseline's value.
  std::string baseline;
  /// The bar, 0 for none: with a baseline, the ratio asked for (at least it when better is
  /// kHigher, at most it when kLower); without one, the value asked for, in `unit`.
  double bar = 0;
};

class Table {
 public:
  void Add(Figure figure);
  /// A row that could not be measured here, with the reason (shown in place of figures).
  void Skip(const std::string& section, const std::string& label, const std::string& reason);

  /// The figure under `key`, or nullptr.
  const Figure* Find(const std::string& key) const;

  /// Prints the table: one line per figure, then the notes of skipped rows.
  void Print(std::ostream& out) const;
  /// The same as GitHub markdown (for bench/README.md).
  void PrintMarkdown(std::ostream& out) const;

 private:
  struct Line {
    std::string section, label, figure, unit, ratio, bar;
  };
  std::vector<Line> Lines() const;

  std::vector<Figure> figures_;
  std::vector<Line> skipped_;
};

using RowFunction = void (*)(Table&);

struct RegisteredRow {
  int order;
  std::string name;  ///< matched by --rows=REGEX
  RowFunction run;
};

/// All registered rows, sorted by order.
std::vector<RegisteredRow> Rows();

/// Registers a row at static initialisation; use TOLVERN_BENCH_ROW.
struct RowRegistrar {
  RowRegistrar(int order, const char* name, RowFunction run);
};

#define TOLVERN_BENCH_CONCAT2(a, b) a##b
#define TOLVERN_BENCH_CONCAT(a, b) TOLVERN_BENCH_CONCAT2(a, b)
/// Registers `function` (void(Table&)) as a row named `name`, run in ascending `order`.
/// Orders in use: 100s baselines, 200s records, 300s transport, 400s endpoints.
#define TOLVERN_BENCH_ROW(order, name, function)                                            \
  static const ::tolvern::bench::RowRegistrar TOLVERN_BENCH_CONCAT(rowRegistrar, __LINE__)( \
      order, name, function)

}  // namespace tolvern::bench
