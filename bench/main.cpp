// The benchmark program: runs every registered row (or those --rows selects) and prints one
// table of figures, ratios and bars.
//
//   tolvern_bench [--quick] [--runs=N] [--rows=REGEX] [--markdown=FILE] [--list]
//   tolvern_bench --idle-server=N   (the server process of the idle-connections row)
//   tolvern_bench --churn-server    (the server process of the connection churn rows)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <exception>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "endpoint_support.h"
#include "measure.h"
#include "table.h"

namespace {

bool TakeOption(const std::string& arg, const std::string& name, std::string& value) {
  const std::string prefix = "--" + name + "=";
  if (arg.compare(0, prefix.size(), prefix) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

int Usage() {
  std::cerr << "usage: tolvern_bench [--quick] [--runs=N] [--rows=REGEX] [--markdown=FILE] "
               "[--list] [--benchmark_...]\n";
  return 2;
}

// Rows with many connections (1,000 subscribers, 10,000 clients) need more descriptors than the
// usual soft limit of 1,024: take what the hard limit allows.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvern::bench;
  std::string rows = ".*";
  std::string markdown;
  bool list = false;
  int idleServer = 0;
  bool churnServer = false;
  std::vector<char*> benchmarkArgs{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string value;
    if (arg == "--quick") {
      CurrentSettings().runs = 1;
      CurrentSettings().scale = 0.02;
    } else if (TakeOption(arg, "runs", value)) {
      CurrentSettings().runs = std::max(1, std::stoi(value));
    } else if (TakeOption(arg, "rows", value)) {
      rows = value;
    } else if (TakeOption(arg, "markdown", value)) {
      markdown = value;
    } else if (TakeOption(arg, "idle-server", value)) {
      idleServer = std::stoi(value);
    } else if (arg == "--churn-server") {
      churnServer = true;
    } else if (arg == "--list") {
      list = true;
    } else if (arg.rfind("--benchmark_", 0) == 0) {
      benchmarkArgs.push_back(argv[i]);
    } else {
      return Usage();
    }
  }
  int benchmarkArgc = static_cast<int>(benchmarkArgs.size());
  benchmark::Initialize(&benchmarkArgc, benchmarkArgs.data());
  RaiseDescriptorLimit();
  if (idleServer > 0) return ServeIdleConnections(idleServer);
  if (churnServer) return ServeChurn();

  const std::regex selected(rows);
  Table table;
  for (const RegisteredRow& row : Rows()) {
    if (!std::regex_search(row.name, selected)) continue;
    if (list) {
      std::cout << row.name << "\n";
      continue;
    }
    std::cerr << "[tolvern_bench] " << row.name << " ..." << std::flush;
    const auto start = Clock::now();
    try {
      row.run(table);
      std::cerr << " " << static_cast<int>(SecondsSince(start) + 0.5) << " s\n";
    } catch (const std::exception& e) {
      std::cerr << " failed: " << e.what() << "\n";
      table.Skip("Failed", row.name, e.what());
    }
  }
  if (list) return 0;
  std::cout << "\n";
  table.Print(std::cout);
  if (!markdown.empty()) {
    std::ofstream file(markdown);
    table.PrintMarkdown(file);
  }
  return 0;
}
