// The command line of `tolvern`: options, HOST[:PORT], numbers, and the usage texts.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>

#include "tool.h"

namespace tolvern::tool {
namespace {

constexpr int kHighestPort = 32767;  // ports travel as signed 16-bit numbers

// Which command takes which option ("" = every command).
const std::map<std::string, std::string>& OptionOwners() {
  static const std::map<std::string, std::string> owners = {
      {"json", ""},      {"help", ""},        {"version", ""},      {"address", "serve"},
      {"port", "serve"}, {"timeout", "call"}, {"broadcast", "send"}};
  return owners;
}

bool TakesValue(const std::string& name) {
  return name == "address" || name == "port" || name == "timeout";
}

bool Allowed(const std::string& name, const std::string& command) {
  const std::string& owner = OptionOwners().at(name);
  if (owner.empty() || command.empty()) return true;
  if (name == "broadcast") return command == "send" || command == "send-table";
  return owner == command;
}

const char* const kOverview =
    "usage: tolvern COMMAND [ARGUMENTS] [--json] [--help]\n"
    "\n"
    "Pokes a Tolvern server endpoint from a shell. Commands:\n"
    "  serve [--address A] [--port P]          host a server: print connections, closes and\n"
    "                                          messages, relay broadcasts, answer every call\n"
    "  send HOST[:PORT] ID TEXT [--broadcast]  send one message\n"
    "  send-table HOST[:PORT] ID FILE.csv [--broadcast]\n"
    "                                          send a CSV file as a data set\n"
    "  call HOST[:PORT] RPCID [VALUE...] [--timeout S]\n"
    "                                          call a procedure, print the returned text and\n"
    "                                          data set\n"
    "  watch HOST[:PORT]                       print every message received until interrupted\n"
    "\n"
    "The port defaults to 1678 and must be 1 to 32767. Message IDs are 1 or 1001 and up.\n"
    "--json prints one JSON object per line (errors too, on stderr). \"--\" ends the options, so\n"
    "values that start with \"--\" can be passed. 'tolvern COMMAND --help' tells more.\n"
    "\n"
    "Exit codes: 0 done; 1 connection or library failure; 2 bad command line or input\n"
    "(nothing was sent); 3 call timed out.\n";

const std::map<std::string, std::string>& CommandUsage() {
  static const std::map<std::string, std::string> usage = {
      {"serve",
       "usage: tolvern serve [--address A] [--port P] [--json]\n"
       "\n"
       "Listens on A (default 127.0.0.1; 0.0.0.0 for every interface) and port P (default\n"
       "1678, at most 32767). Prints each connection (accept), close, received message (ID,\n"
       "broadcast flag, sender, text; a data set as a table) and call. Relays broadcast\n"
       "messages to the other clients and answers every call with its parameters joined by\n"
       "\",\" as the returned text. Runs until interrupted (Ctrl-C: exit 0); exit 1 when it\n"
       "cannot listen.\n"},
      {"send",
       "usage: tolvern send HOST[:PORT] ID TEXT [--broadcast] [--json]\n"
       "\n"
       "Connects, sends message ID (1 or 1001 and up) with TEXT and waits until it has left\n"
       "(at most 10 s). --broadcast asks the server to relay it to its other clients. TEXT must\n"
       "not contain \"!>\", the frame end. Exit 0 when sent, 1 when the connection failed, 2 for\n"
       "a refused ID or text.\n"},
      {"send-table",
       "usage: tolvern send-table HOST[:PORT] ID FILE.csv [--broadcast] [--json]\n"
       "\n"
       "Reads FILE.csv (the first line names the columns; fields in double quotes may hold\n"
       "commas, line breaks and \"\" for a quote), and sends it as a data set under message ID.\n"
       "Exit 2 when the file cannot be read or a row would not travel intact.\n"},
      {"call",
       "usage: tolvern call HOST[:PORT] RPCID [VALUE...] [--timeout S] [--json]\n"
       "\n"
       "Calls procedure RPCID with the VALUEs as parameters and waits up to S seconds\n"
       "(default 10) for the reply. Prints the returned text, then the returned data set as a\n"
       "table. Exit 0 on a reply, 3 when none came in time, 1 when the connection failed.\n"},
      {"watch",
       "usage: tolvern watch HOST[:PORT] [--json]\n"
       "\n"
       "Connects and prints every message received (ID, broadcast flag, server, text; a data\n"
       "set as a table) until interrupted (exit 0) or the server closes the connection (exit\n"
       "1).\n"},
  };
  return usage;
}

}  // namespace

int ParseInteger(const std::string& text, long long low, long long high, const std::string& what) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || value < low ||
      value > high || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-'))
    throw InputError(what + " must be a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not \"" + text + "\"");
  return static_cast<int>(value);
}

Endpoint ParseEndpoint(const std::string& text) {
  Endpoint endpoint;
  const std::size_t colon = text.rfind(':');
  endpoint.host = text.substr(0, colon);
  if (colon != std::string::npos)
    endpoint.port = ParseInteger(text.substr(colon + 1), 1, kHighestPort, "the port");
  if (endpoint.host.find_first_not_of(' ') == std::string::npos ||
      endpoint.host.find(':') != std::string::npos)
    throw InputError("\"" + text + "\" is not HOST[:PORT] (an IPv4 address or a host name)");
  return endpoint;
}

CommandLine ParseCommandLine(const std::vector<std::string>& argv) {
  CommandLine line;
  std::vector<std::pair<std::string, std::string>> options;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      if (arg == "-h" && !optionsEnded) {
        line.help = true;
      } else if (line.command.empty()) {
        line.command = arg;
      } else {
        line.args.push_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    std::string name = arg.substr(2);
    std::string value;
    const std::size_t equals = name.find('=');
    const bool inlineValue = equals != std::string::npos;
    if (inlineValue) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (OptionOwners().count(name) == 0) throw InputError("unknown option --" + name);
    if (TakesValue(name)) {
      if (!inlineValue) {
        if (i + 1 >= argv.size()) throw InputError("--" + name + " needs a value");
        value = argv[++i];
      }
    } else if (inlineValue) {
      throw InputError("--" + name + " takes no value");
    }
    options.emplace_back(name, value);
  }

  if (!line.command.empty() && CommandUsage().count(line.command) == 0)
    throw InputError("unknown command \"" + line.command + "\" (see tolvern --help)");
  for (const auto& [name, value] : options) {
    if (!Allowed(name, line.command))
      throw InputError("--" + name + " does not apply to " + line.command);
    if (name == "json")
      line.json = true;
    else if (name == "help")
      line.help = true;
    else if (name == "version")
      line.version = true;
    else if (name == "broadcast")
      line.broadcast = true;
    else if (name == "address")
      line.address = value;
    else if (name == "port")
      line.port = ParseInteger(value, 1, kHighestPort, "--port");
    else if (name == "timeout")
      line.timeoutSeconds = ParseInteger(value, 1, 86400, "--timeout");
  }
  return line;
}

std::string UsageText(const std::string& command) {
  const auto found = CommandUsage().find(command);
  return found == CommandUsage().end() ? kOverview : found->second;
}

}  // namespace tolvern::tool
