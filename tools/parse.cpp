// The command line of `tolvern`: the command, its arguments and its options (long, short,
// clustered, "--" ending them), each option checked against the command and applied from the
// option table, and the nearest known name for a misspelt option or command.
#include <algorithm>
#include <set>

#include "options.h"
#include "tool.h"

namespace tolvern::tool {
namespace {

/// Edits (insert, delete, replace, swap two neighbours) that turn `a` into `b`.
std::size_t Distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

/// The candidate nearest to `given`: one it abbreviates, or one a few edits away; "" when none
/// is near enough to be a likely meaning.
std::string Nearest(const std::string& given, const std::vector<std::string>& candidates) {
  std::vector<std::string> prefixed;
  for (const std::string& c : candidates)
    if (given.size() >= 2 && c.compare(0, given.size(), given) == 0) prefixed.push_back(c);
  if (prefixed.size() == 1) return prefixed.front();
  std::string best;
  std::size_t bestDistance = std::max<std::size_t>(2, given.size() / 3) + 1;
  for (const std::string& c : candidates) {
    const std::size_t distance = Distance(given, c);
    if (distance < bestDistance) {
      best = c;
      bestDistance = distance;
    }
  }
  return best;
}

std::string UnknownLongOption(const std::string& name) {
  const std::string nearest = Nearest(name, OptionNames());
  return "unknown option --" + name +
         (nearest.empty() ? " (see tolvern --help)" : " (did you mean --" + nearest + "?)");
}

std::string UnknownShortOption(const std::string& arg) {
  return "unknown option " + arg +
         " (values that start with \"-\" go after \"--\", as in: tolvern call HOST 7 -- " + arg +
         ")";
}

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& argv) {
  CommandLine line;
  std::vector<std::pair<const Option*, std::string>> options;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    const bool isLong = arg.size() > 2 && arg.compare(0, 2, "--") == 0;
    const bool isShort = arg.size() >= 2 && arg[0] == '-' && arg[1] != '-';
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (optionsEnded || (!isLong && !isShort)) {
      if (line.command.empty())
        line.command = arg;
      else
        line.args.push_back(arg);
    } else if (isLong) {
      std::string name = arg.substr(2);
      std::string value;
      const std::size_t equals = name.find('=');
      const bool inlineValue = equals != std::string::npos;
      if (inlineValue) {
        value = name.substr(equals + 1);
        name.resize(equals);
      }
      const Option* option = FindOption(name);
      if (!option) throw InputError(UnknownLongOption(name));
      if (ValueOptional(*option)) {
        // Its value is the next argument only when that is a number.
        if (!inlineValue && i + 1 < argv.size() && !argv[i + 1].empty() &&
            argv[i + 1].find_first_not_of("0123456789.") == std::string::npos)
          value = argv[++i];
      } else if (option->value) {
        if (!inlineValue) {
          if (i + 1 >= argv.size()) throw InputError("--" + name + " needs a value");
          value = argv[++i];
        }
      } else if (inlineValue) {
        throw InputError("--" + name + " takes no value");
      }
      options.emplace_back(option, value);
    } else {
      // One or more letters: flags may be combined (-qv); a letter that takes a value takes
      // the rest of the argument, or the next one.
      for (std::size_t at = 1; at < arg.size(); ++at) {
        const Option* option = FindLetter(arg[at]);
        if (!option) throw InputError(UnknownShortOption(arg));
        if (!option->value) {
          options.emplace_back(option, "");
          continue;
        }
        std::string value = arg.substr(at + 1);
        if (value.empty()) {
          if (i + 1 >= argv.size()) throw InputError(std::string("-") + arg[at] + " needs a value");
          value = argv[++i];
        }
        options.emplace_back(option, value);
        break;
      }
    }
  }

  const std::vector<std::string>& commands = CommandNames();
  if (!line.command.empty() &&
      std::find(commands.begin(), commands.end(), line.command) == commands.end()) {
    const std::string nearest = Nearest(line.command, commands);
    throw InputError(
        "unknown command \"" + line.command + "\"" +
        (nearest.empty() ? " (see tolvern --help)" : " (did you mean " + nearest + "?)"));
  }
  for (const auto& [option, value] : options) {
    if (!AppliesTo(*option, line.command))
      throw InputError("--" + std::string(option->name) + " does not apply to " + line.command);
    option->apply(line, value);
  }
  if ((line.hub || line.cluster != "default") && line.command == "serve" && !line.redis)
    throw InputError(std::string(line.hub ? "--hub" : "--cluster") + " needs --redis URL");
  if ((line.redisStreams || line.clusterSecretFile) && !line.redis)
    throw InputError(std::string(line.redisStreams ? "--redis-streams" : "--cluster-secret-file") +
                     " needs --redis URL");
  std::set<int32_t> replied;
  for (const auto& [id, text] : line.replies)
    if (!replied.insert(id).second)
      throw InputError("--reply gives call " + std::to_string(id) + " more than one answer");
  return line;
}

}  // namespace tolvern::tool
