// The options of `tolvern` and the values they and the arguments take: numbers, seconds,
// HOST[:PORT], ID lists, reply rules and the command of --exec.
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace tolvern::tool {
namespace {

constexpr int kHighestPort = 32767;  // ports travel as signed 16-bit numbers
constexpr double kLongestSeconds = 7 * 86400.0;
constexpr long long kMostThreads = 1024;  // as many loops as a ServerLoops takes

std::vector<std::string> SplitCommand(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) throw InputError("--exec needs a program to run");
  return words;
}

std::pair<int32_t, std::string> ParseReplyRule(const std::string& text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos)
    throw InputError("--reply takes ID=TEXT (a call number, \"=\", the returned text), not \"" +
                     text + "\"");
  const auto id = static_cast<int32_t>(
      ParseInteger(text.substr(0, equals), std::numeric_limits<int32_t>::min(),
                   std::numeric_limits<int32_t>::max(), "the call number of --reply"));
  return {id, text.substr(equals + 1)};
}

std::vector<IdRange> ParseIdList(const std::string& text) {
  std::vector<IdRange> ranges;
  std::size_t start = 0;
  const long long highest = std::numeric_limits<int32_t>::max();
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma - start);
    const std::size_t dash = item.find('-', 1);
    IdRange range;
    range.first = static_cast<int32_t>(ParseInteger(item.substr(0, dash), 0, highest, "--id"));
    range.last =
        dash == std::string::npos
            ? range.first
            : static_cast<int32_t>(ParseInteger(item.substr(dash + 1), 0, highest, "--id"));
    if (range.last < range.first)
      throw InputError("--id " + item + ": a range goes from the lower ID to the higher");
    ranges.push_back(range);
    if (comma == std::string::npos) return ranges;
    start = comma + 1;
  }
}

using Line = CommandLine;
using Value = const std::string&;

// One entry per option: name, letter, value, commands, help, and what it sets. The help
// sentence is wrapped by the help texts; the commands are shown after it in the overview.
const std::vector<Option> kOptions = {
    {"help", 'h', nullptr, "", "this text; 'tolvern COMMAND --help' tells more",
     [](Line& l, Value) { l.help = true; }},
    {"version", 0, nullptr, "", "the version of the tool and of the library it is built on",
     [](Line& l, Value) { l.version = true; }},
    {"json", 0, nullptr, "", "one JSON object per line (errors too, on stderr)",
     [](Line& l, Value) { l.json = true; }},
    {"quiet", 'q', nullptr, "",
     "no progress lines (listening, accept, close, connected, closed, sent, reconnecting, "
     "joining and cluster up or down)",
     [](Line& l, Value) { l.quiet = true; }},
    {"verbose", 'v', nullptr, "serve send send-table watch",
     "also each message's frame, messages skipped by --id, calls as they arrive",
     [](Line& l, Value) { l.verbose = true; }},
    {"connect-timeout", 0, "S", "send send-table call watch clients",
     "give up connecting after S seconds (default 10)",
     [](Line& l, Value v) { l.connectTimeout = ParseSeconds(v, "--connect-timeout"); }},
    {"broadcast", 'b', nullptr, "send send-table",
     "ask the server to relay the message to its other clients",
     [](Line& l, Value) { l.broadcast = true; }},
    {"file", 'f', "PATH", "send", "the message's text from PATH, \"-\" for stdin",
     [](Line& l, Value v) { l.file = v; }},
    {"lines", 'l', nullptr, "send", "one message per line of stdin or of --file",
     [](Line& l, Value) { l.lines = true; }},
    {"address", 'a', "A", "serve", "listen on A (default 127.0.0.1)",
     [](Line& l, Value v) { l.address = v; }},
    {"port", 'p', "P", "serve", "listen on port P (default 1678)",
     [](Line& l, Value v) {
       l.port = static_cast<int>(ParseInteger(v, 1, kHighestPort, "--port"));
     }},
    {"reply", 0, "ID=TEXT", "serve", "answer call ID with TEXT; repeatable",
     [](Line& l, Value v) { l.replies.push_back(ParseReplyRule(v)); }},
    {"exec", 0, "'PROGRAM [ARG...]'", "serve",
     "answer each other call with what PROGRAM prints, run with the call's values as "
     "arguments, no shell",
     [](Line& l, Value v) { l.exec = SplitCommand(v); }},
    {"exec-timeout", 0, "S", "serve", "stop a PROGRAM that runs longer (default 10)",
     [](Line& l, Value v) { l.execTimeout = ParseSeconds(v, "--exec-timeout"); }},
    {"timestamps", 0, nullptr, "serve watch", "start each line with the local time",
     [](Line& l, Value) { l.timestamps = true; }},
    {"stats", 0, "[S]", "serve",
     "print the server's statistics every S seconds (default 5) and on exit",
     [](Line& l, Value v) {
       l.stats = v.empty() ? kDefaultStatsPeriod : ParseSeconds(v, "--stats");
     }},
    {"max-connections", 0, "N", "serve",
     "hold at most N connections at once (default 10000); one more is closed at once",
     [](Line& l, Value v) {
       l.maxConnections = static_cast<int32_t>(
           ParseInteger(v, 1, std::numeric_limits<int32_t>::max(), "--max-connections"));
     }},
    {"allow", 0, "LIST", "serve",
     "admit only peers from these IPv4 addresses and ranges, as in 10.0.0.0/8,127.0.0.1",
     [](Line& l, Value v) { l.allow = v; }},
    {"threads", 0, "N", "serve",
     "serve on N threads, each with its own loop, all on the one port (default 1)",
     [](Line& l, Value v) {
       l.threads = static_cast<int>(ParseInteger(v, 1, kMostThreads, "--threads"));
     }},
    {"redis", 0, "URL", "serve",
     "join a cluster of hubs through Redis at URL (redis://[[USER]:PASSWORD@]HOST[:PORT][/DB])",
     [](Line& l, Value v) { l.redis = v; }},
    {"cluster", 0, "NAME", "serve clients", "the cluster's name (default \"default\")",
     [](Line& l, Value v) { l.cluster = v; }},
    {"hub", 0, "NAME", "serve",
     "this hub's name in the cluster (default: this computer's name, \":\", the port, \"-\", "
     "a random suffix)",
     [](Line& l, Value v) { l.hub = v; }},
    {"redis-streams", 0, nullptr, "serve",
     "cross through capped Redis streams: nothing lost in a brief outage (every hub alike)",
     [](Line& l, Value) { l.redisStreams = true; }},
    {"cluster-secret-file", 0, "PATH", "serve",
     "sign and verify what crosses with the secret in PATH (or TOLVERN_CLUSTER_SECRET)",
     [](Line& l, Value v) { l.clusterSecretFile = v; }},
    {"forward", 0, nullptr, "serve",
     "send each line CLIENTID ID TEXT of stdin to that client, on this hub or another",
     [](Line& l, Value) { l.forward = true; }},
    {"timeout", 't', "S", "call", "wait S seconds for the reply (default 10)",
     [](Line& l, Value v) { l.timeout = ParseSeconds(v, "--timeout"); }},
    {"count", 'C', "N", "watch", "end after N messages",
     [](Line& l, Value v) { l.count = ParseInteger(v, 1, 1000000000000LL, "--count"); }},
    {"time-limit", 'W', "S", "watch", "end after S seconds, with exit code 3",
     [](Line& l, Value v) { l.limit = ParseSeconds(v, "--time-limit"); }},
    {"id", 'i', "LIST", "watch", "only messages with these IDs, as in 1001,1005-1009; repeatable",
     [](Line& l, Value v) {
       for (const IdRange& range : ParseIdList(v)) l.ids.push_back(range);
     }},
    {"reconnect", 0, nullptr, "watch", "wait for the server, reconnect when it closes",
     [](Line& l, Value) { l.reconnect = true; }},
    {"tls", 0, nullptr, "send send-table call watch",
     "connect over TLS, the server verified against --tls-ca or the system's authorities",
     [](Line& l, Value) { l.tls = true; }},
    {"tls-cert", 0, "F", "serve send send-table call watch",
     "the certificate file (serve: with --tls-key it serves over TLS; the others: the client "
     "certificate shown to a server that asks)",
     [](Line& l, Value v) { l.tlsCert = v; }},
    {"tls-key", 0, "F", "serve send send-table call watch",
     "the private key of --tls-cert (an encrypted key's passphrase from "
     "TOLVERN_TLS_KEY_PASSWORD)",
     [](Line& l, Value v) { l.tlsKey = v; }},
    {"tls-ca", 0, "F", "serve send send-table call watch",
     "the CA file (or folder) the peer is verified against (serve: asks clients for a "
     "certificate)",
     [](Line& l, Value v) { l.tlsCa = v; }},
    {"require-client-cert", 0, nullptr, "serve",
     "refuse clients without a certificate that --tls-ca verifies",
     [](Line& l, Value) { l.requireClientCert = true; }},
    {"tls-server-name", 0, "N", "send send-table call watch",
     "the name the server's certificate must carry (default: HOST)",
     [](Line& l, Value v) { l.tlsServerName = v; }},
    {"insecure", 0, nullptr, "send send-table call watch",
     "do not verify the server (keeps eavesdroppers out, not impostors; said on stderr)",
     [](Line& l, Value) { l.insecure = true; }},
};

}  // namespace

const std::vector<Option>& Options() {
  return kOptions;
}

const Option* FindOption(const std::string& name) {
  for (const Option& option : kOptions)
    if (name == option.name) return &option;
  return nullptr;
}

const Option* FindLetter(char letter) {
  for (const Option& option : kOptions)
    if (option.letter != 0 && letter == option.letter) return &option;
  return nullptr;
}

bool AppliesTo(const Option& option, const std::string& command) {
  const std::string commands = option.commands;
  if (commands.empty() || command.empty()) return true;
  return (" " + commands + " ").find(" " + command + " ") != std::string::npos;
}

std::vector<std::string> OptionNames() {
  std::vector<std::string> names;
  for (const Option& option : kOptions) names.emplace_back(option.name);
  return names;
}

long long ParseInteger(const std::string& text, long long low, long long high,
                       const std::string& what) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || value < low ||
      value > high || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-'))
    throw InputError(what + " must be a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not \"" + text + "\"");
  return value;
}

std::chrono::milliseconds ParseSeconds(const std::string& text, const std::string& what) {
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  const bool plain = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
  if (!plain || end != text.c_str() + text.size() || !(seconds > 0) || seconds > kLongestSeconds)
    throw InputError(what + " must be a number of seconds above 0 and at most " +
                     std::to_string(static_cast<long long>(kLongestSeconds)) + ", not \"" + text +
                     "\"");
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

Endpoint ParseEndpoint(const std::string& text) {
  Endpoint endpoint;
  const std::size_t colon = text.rfind(':');
  endpoint.host = text.substr(0, colon);
  if (colon != std::string::npos)
    endpoint.port =
        static_cast<int>(ParseInteger(text.substr(colon + 1), 1, kHighestPort, "the port"));
  if (endpoint.host.find_first_not_of(' ') == std::string::npos ||
      endpoint.host.find(':') != std::string::npos)
    throw InputError("\"" + text + "\" is not HOST[:PORT] (an IPv4 address or a host name)");
  return endpoint;
}

}  // namespace tolvern::tool
