// The tool's entry point: the command line parsed, --help and --version answered, the command
// run, and what ended it reported with its exit code.
#include <iostream>
#include <limits>

#include "cluster_join.h"
#include "commands.h"
#include "tolvern/version.h"

namespace tolvern::tool {
namespace {

/// The positional arguments each command takes: at least `fewest`, at most `most`.
void ExpectArguments(const CommandLine& line, std::size_t fewest, std::size_t most) {
  if (line.args.size() >= fewest && line.args.size() <= most) return;
  const std::string usage = UsageText(line.command);
  std::string message =
      (line.args.size() < fewest ? "too few arguments for " : "too many arguments for ") +
      line.command + "; " + usage.substr(0, usage.find('\n'));
  if (line.args.size() > most && line.args.back().size() > 1 && line.args.back()[0] == '-')
    message += " (after \"--\" everything is an argument: options go before it)";
  throw InputError(message);
}

}  // namespace

int Main(const std::vector<std::string>& argv) {
  OutputStyle style;
  for (const std::string& arg : argv) {
    if (arg == "--") break;
    style.json = style.json || arg == "--json";
  }
  Events events(style, std::cout, std::cerr);
  try {
    const CommandLine line = ParseCommandLine(argv);
    events.SetStyle({line.json, line.quiet, line.verbose, line.timestamps});
    if (line.version) {
      std::cout << "tolvern " << tolvern::Version() << '\n';
      return exitcode::kOk;
    }
    if (line.help) {
      std::cout << UsageText(line.command);
      return exitcode::kOk;
    }
    if (line.command.empty()) throw InputError("no command given (see tolvern --help)");
    if (line.command == "serve") {
      ExpectArguments(line, 0, 0);
      return Serve(line, events);
    }
    if (line.command == "send") {
      ExpectArguments(line, 2, 3);
      return Send(line, events);
    }
    if (line.command == "send-table") {
      ExpectArguments(line, 3, 3);
      return SendTable(line, events);
    }
    if (line.command == "call") {
      ExpectArguments(line, 2, std::numeric_limits<std::size_t>::max());
      return Call(line, events);
    }
    if (line.command == "clients") {
      ExpectArguments(line, 1, 1);
      return Clients(line, events);
    }
    ExpectArguments(line, 1, 1);
    return Watch(line, events);
  } catch (const InputError& e) {
    events.Fatal(exitcode::kBadInput, e.what(), std::nullopt);
    return exitcode::kBadInput;
  } catch (const Failure& f) {
    events.Fatal(f.ExitCode(), f.what(), f.LibraryError());
    return f.ExitCode();
  } catch (const Error& e) {
    events.Fatal(exitcode::kFailure, "the library failed", e);
    return exitcode::kFailure;
  } catch (const std::exception& e) {
    events.Fatal(exitcode::kFailure, e.what(), std::nullopt);
    return exitcode::kFailure;
  }
}

}  // namespace tolvern::tool
