/*
 * Collects measured figures and skipped rows, then renders them as aligned text or markdown. Add
 * and Skip only store entries; ratios and bar verdicts are worked out in Lines(), which both
 * printers call, so a baseline may be added after the figure that names it. Row functions reach
 * the program through a registry filled by RowRegistrar constructors during static initialisation
 * and read back sorted through Rows().
 */
#include "table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <stdexcept>

namespace tolvern::bench {
namespace {

// The static lives inside the function so that it is built on first use: registrars in other
// source files may run before this file's own globals are initialised.
std::vector<RegisteredRow>& Registry() {
  static std::vector<RegisteredRow> rows;
  return rows;
}

/// A figure with about three significant digits, thousands grouped.
std::string FormatValue(double value) {
  char text[64];
  if (std::fabs(value) >= 1000) {
    std::snprintf(text, sizeof text, "%.0f", value);
    std::string digits = text;
    const std::size_t first = digits[0] == '-' ? 1 : 0;
    // Inserts commas from the right, stopping before the leading digit or minus sign: 1234567
    // becomes 1234,567 and then 1,234,567, while -123456 becomes -123,456.
    for (std::size_t i = digits.size(); i > first + 3; i -= 3) digits.insert(i - 3, ",");
    return digits;
  }
  if (std::fabs(value) >= 100) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else if (std::fabs(value) >= 10) {
    std::snprintf(text, sizeof text, "%.1f", value);
  } else {
    std::snprintf(text, sizeof text, "%.2f", value);
  }
  return text;
}

std::string FormatRatio(double ratio) {
  char text[32];
  std::snprintf(text, sizeof text, ratio >= 10 ? "%.0fx" : "%.2fx", ratio);
  return text;
}

// Text already at or over the width is returned whole, never cut. Width counts bytes, not
// displayed characters.
std::string Pad(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string PadLeft(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

}  // namespace

void Table::Add(Figure figure) {
  // Keys must be unique because Find returns the first match, which would hide a second figure
  // from comparisons. The check runs before anything is stored.
  if (Find(figure.key)) throw std::logic_error("figure added twice: " + figure.key);
  figures_.push_back(std::move(figure));
}

void Table::Skip(const std::string& section, const std::string& label, const std::string& reason) {
  // The word "skipped" in the figure slot marks the line for Print, and the reason travels in the
  // ratio slot.
  skipped_.push_back(Line{section, label, "skipped", "", reason, ""});
}

// The pointer refers into figures_, so a later Add may invalidate it.
const Figure* Table::Find(const std::string& key) const {
  for (const Figure& f : figures_)
    if (f.key == key) return &f;
  return nullptr;
}

std::vector<Table::Line> Table::Lines() const {
  std::vector<Line> lines;
  // Sections in the order they first appear; figures in the order they were added.
  std::vector<std::string> sections;
  for (const Figure& f : figures_)
    if (std::find(sections.begin(), sections.end(), f.section) == sections.end())
      sections.push_back(f.section);
  // Skipped rows are scanned second, so a section holding nothing but skipped rows comes after
  // those with figures.
  for (const Line& s : skipped_)
    if (std::find(sections.begin(), sections.end(), s.section) == sections.end())
      sections.push_back(s.section);

  for (const std::string& section : sections) {
    for (const Figure& f : figures_) {
      if (f.section != section) continue;
      Line line{f.section, f.label, FormatValue(f.value), f.unit, "", ""};
      const Figure* base = f.baseline.empty() ? nullptr : Find(f.baseline);
      const char* relation = f.better == Better::kHigher ? ">= " : "<= ";
      if (!f.baseline.empty()) {
        // A baseline that is absent, zero or negative gives no ratio, and the line says n/a
        // instead.
        if (base && base->value > 0) {
          const double ratio = f.value / base->value;
          line.ratio = FormatRatio(ratio) + " " + base->label;
          if (f.bar > 0) {
            // The unrounded ratio is compared. With kHigher and a bar of 2, 150 against a baseline
            // of 100 shows 1.50x and ">= 2.00x: NOT met".
            const bool met = f.better == Better::kHigher ? ratio >= f.bar : ratio <= f.bar;
            line.bar = relation + FormatRatio(f.bar) + (met ? ": met" : ": NOT met");
          }
        } else {
          line.ratio = "n/a (" + f.baseline + " not measured)";
          if (f.bar > 0) line.bar = relation + FormatRatio(f.bar) + ": n/a";
        }
      } else if (f.bar > 0) {
        const bool met = f.better == Better::kHigher ? f.value >= f.bar : f.value <= f.bar;
        line.bar = relation + FormatValue(f.bar) + " " + f.unit + (met ? ": met" : ": NOT met");
      }
      lines.push_back(std::move(line));
    }
    for (const Line& s : skipped_)
      if (s.section == section) lines.push_back(s);
  }
  return lines;
}

void Table::Print(std::ostream& out) const {
  const std::vector<Line> lines = Lines();
  // Starting widths are the lengths of the column headings.
  std::size_t label = 11, figure = 6, unit = 4, ratio = 5;
  for (const Line& l : lines) {
    label = std::max(label, l.label.size());
    figure = std::max(figure, l.figure.size());
    unit = std::max(unit, l.unit.size());
    // A skip reason is printed past the column grid, so it must not widen the Ratio column.
    if (l.figure != "skipped") ratio = std::max(ratio, l.ratio.size());
  }
  // The gaps between columns take 2 + 1 + 2 + 2 = 7 characters, so the rule runs 17 past the start
  // of the Bar column.
  const std::string rule(label + figure + unit + ratio + 24, '-');
  out << Pad("Measurement", label) << "  " << PadLeft("Figure", figure) << " " << Pad("Unit", unit)
      << "  " << Pad("Ratio", ratio) << "  Bar\n";
  std::string section;
  for (const Line& l : lines) {
    // Lines() keeps each section's lines together, so a change of name is enough to start a new
    // heading.
    if (l.section != section) {
      section = l.section;
      out << rule << "\n" << section << "\n";
    }
    if (l.figure == "skipped") {
      out << Pad(l.label, label) << "  " << PadLeft("skipped", figure) << "  (" << l.ratio << ")\n";
      continue;
    }
    out << Pad(l.label, label) << "  " << PadLeft(l.figure, figure) << " " << Pad(l.unit, unit)
        << "  " << Pad(l.ratio, ratio) << "  " << l.bar << "\n";
  }
  out << rule << "\n";
}

void Table::PrintMarkdown(std::ostream& out) const {
  out << "| Section | Measurement | Figure | Unit | Ratio | Bar |\n|---|---|---:|---|---|---|\n";
  for (const Line& l : Lines()) {
    out << "| " << l.section << " | " << l.label << " | " << l.figure << " | " << l.unit << " | "
        << l.ratio << " | " << l.bar << " |\n";
  }
}

std::vector<RegisteredRow> Rows() {
  std::vector<RegisteredRow> rows = Registry();
  // The sort is stable, so rows with equal order keep their registration order; across source
  // files that order is not fixed by the language.
  std::stable_sort(rows.begin(), rows.end(), [](const RegisteredRow& a, const RegisteredRow& b) {
    return a.order < b.order;
  });
  return rows;
}

RowRegistrar::RowRegistrar(int order, const char* name, RowFunction run) {
  Registry().push_back(RegisteredRow{order, name, run});
}

}  // namespace tolvern::bench
