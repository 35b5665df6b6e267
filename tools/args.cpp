// The command line of `tolvern`: options (long, short, clustered), HOST[:PORT], numbers,
// durations, the nearest option for a misspelt one, and the usage texts.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>

#include "tool.h"

namespace tolvern::tool {
namespace {

// Upper bound of the port in HOST:PORT and of --port. The usage texts state 32767 as plain text,
// so a new bound has to be written there too.
constexpr int kHighestPort = 32767;  // ports travel as signed 16-bit numbers
// Seven days, 604800 seconds: the limit ParseSeconds sets for all its callers. --timeout is parsed
// as a whole number instead and has its own limit of 86400.
constexpr double kLongestSeconds = 7 * 86400.0;

/// One option: its long name, its short letter (0: none), the name of its value (nullptr for
/// a flag; in brackets for a value that may be left out), and the commands it applies to
/// (space-separated; "" for every command).
struct Option {
  const char* name;
  char letter;
  // ParseCommandLine tests the first character: "[" means the value may be left out. The rest of
  // the name is not read by the parsing code.
  const char* value;
  const char* commands;
};

const Option kOptions[] = {
    {"help", 'h', nullptr, ""},
    {"version", 0, nullptr, ""},
    {"json", 0, nullptr, ""},
    {"quiet", 'q', nullptr, ""},
    {"verbose", 'v', nullptr, "serve send send-table watch"},
    {"connect-timeout", 0, "S", "send send-table call watch clients"},
    {"broadcast", 'b', nullptr, "send send-table"},
    {"file", 'f', "PATH", "send"},
    {"lines", 'l', nullptr, "send"},
    {"address", 'a', "A", "serve"},
    {"port", 'p', "P", "serve"},
    {"reply", 0, "ID=TEXT", "serve"},
    {"exec", 0, "COMMAND", "serve"},
    {"exec-timeout", 0, "S", "serve"},
    {"timestamps", 0, nullptr, "serve watch"},
    {"stats", 0, "[S]", "serve"},
    {"redis", 0, "URL", "serve"},
    {"cluster", 0, "NAME", "serve clients"},
    {"hub", 0, "NAME", "serve"},
    {"redis-streams", 0, nullptr, "serve"},
    {"cluster-secret-file", 0, "PATH", "serve"},
    {"forward", 0, nullptr, "serve"},
    {"timeout", 't', "S", "call"},
    {"count", 'C', "N", "watch"},
    {"time-limit", 'W', "S", "watch"},
    {"id", 'i', "LIST", "watch"},
    {"reconnect", 0, nullptr, "watch"},
};

// Read only to suggest a command for a misspelt one. Whether a command is accepted depends on the
// keys of CommandUsage, so a new command belongs in both.
const char* const kCommands[] = {"serve", "send", "send-table", "call", "watch", "clients"};

// Exact names only: an abbreviation such as --vers is refused and merely suggested in the error.
// The pointer leads into the static table, so ParseCommandLine can keep it between its two passes.
const Option* FindOption(const std::string& name) {
  for (const Option& option : kOptions)
    if (name == option.name) return &option;
  return nullptr;
}

// Rows with letter 0 have no short form and are passed over, so that a zero character in an
// argument cannot select one of them.
const Option* FindLetter(char letter) {
  for (const Option& option : kOptions)
    if (option.letter != 0 && letter == option.letter) return &option;
  return nullptr;
}

// Without a command every option applies, which lets `tolvern --help` and `tolvern --version`
// through.
bool AppliesTo(const Option& option, const std::string& command) {
  const std::string commands = option.commands;
  if (commands.empty() || command.empty()) return true;
  // The spaces around both strings make this a match of whole words: "send" is not found in "
  // send-table watch ", although it is a part of it.
  return (" " + commands + " ").find(" " + command + " ") != std::string::npos;
}

/// Edits (insert, delete, replace, swap two neighbours) that turn `a` into `b`.
std::size_t Distance(const std::string& a, const std::string& b) {
  // d[i][j] is the number of edits from the first i characters of `a` to the first j of `b`. The
  // extra row and column stand for an empty prefix, which costs one edit per character of the
  // other side.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three ways to end here: drop a character of `a`, add one of `b`, or pair the two last
      // characters, which is free when they are equal.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // A swap goes back two characters on both sides and costs one edit: "exce" is 1 away from
      // "exec", where two replacements would make it 2. The bounds on i and j keep the indexes
      // from going below zero.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

/// The candidate nearest to `given`: one it abbreviates, or one a few edits away; "" when none
/// is near enough to be a likely meaning.
std::string Nearest(const std::string& given, const std::vector<std::string>& candidates) {
  // Abbreviations are looked for first because edit distance judges them badly: "exec-t" is 6
  // edits from "exec-timeout" but only 2 from "exec". One character is too little to count as an
  // abbreviation.
  std::vector<std::string> prefixed;
  for (const std::string& c : candidates)
    if (given.size() >= 2 && c.compare(0, given.size(), given) == 0) prefixed.push_back(c);
  // Only a single match decides. "time" begins timestamps, timeout and time-limit, so it goes on
  // to the comparison by distance.
  if (prefixed.size() == 1) return prefixed.front();
  std::string best;
  // Starts one above the largest distance allowed, because the test below is strict. Up to 8 given
  // characters allow 2 edits, 9 to 11 allow 3, and so on.
  std::size_t bestDistance = std::max<std::size_t>(2, given.size() / 3) + 1;
  for (const std::string& c : candidates) {
    const std::size_t distance = Distance(given, c);
    // With equal distances the earlier candidate stays, so the order of kOptions and kCommands
    // decides ties.
    if (distance < bestDistance) {
      best = c;
      bestDistance = distance;
    }
  }
  return best;
}

// Takes the name without its dashes and without "=value", as ParseCommandLine has cut it.
std::string UnknownLongOption(const std::string& name) {
  const std::string nearest = Nearest(name, OptionNames());
  return "unknown option --" + name +
         (nearest.empty() ? " (see tolvern --help)" : " (did you mean --" + nearest + "?)");
}

// Quotes the whole argument, not just the letter that failed. A negative number such as -5 also
// ends up here, since it looks like a short option; hence the hint about "--".
std::string UnknownShortOption(const std::string& arg) {
  return "unknown option " + arg +
         " (values that start with \"-\" go after \"--\", as in: tolvern call HOST 7 -- " + arg +
         ")";
}

// Splits at runs of spaces and tabs, and gives quotes no meaning: prog 'a b' becomes the three
// words prog, 'a and b' with the quote marks kept. The result has at least one word, the program;
// text of blanks only is refused.
std::vector<std::string> SplitCommand(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word is
      // collected.
      word.clear();
    } else {
      word += c;
    }
  }
  // The last word has no separator after it and is still waiting here.
  if (!word.empty()) words.push_back(std::move(word));
  if (words.empty()) throw InputError("--exec needs a program to run");
  return words;
}

// Cuts at the first "=", so the text may hold more of them: "7=a=b" answers call 7 with "a=b".
// "7=" gives an empty answer, while "=a" fails because the number is empty.
std::pair<int32_t, std::string> ParseReplyRule(const std::string& text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos)
    throw InputError("--reply takes ID=TEXT (a call number, \"=\", the returned text), not \"" +
                     text + "\"");
  // The limits passed are those of int32_t, so the cast cannot change the value. Negative call
  // numbers are accepted.
  const auto id = static_cast<int32_t>(
      ParseInteger(text.substr(0, equals), std::numeric_limits<int32_t>::min(),
                   std::numeric_limits<int32_t>::max(), "the call number of --reply"));
  return {id, text.substr(equals + 1)};
}

// Turns "1001,1005-1009" into the ranges 1001 to 1001 and 1005 to 1009, in the order given;
// overlaps and repeats are kept. An empty item, as in "", "1001," or "1001,,1002", reaches
// ParseInteger as empty text and is refused.
std::vector<IdRange> ParseIdList(const std::string& text) {
  std::vector<IdRange> ranges;
  std::size_t start = 0;
  const long long highest = std::numeric_limits<int32_t>::max();
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // After the last comma `comma` is npos, and npos - start is still more than what is left, so
    // substr runs to the end of the text.
    const std::string item = text.substr(start, comma - start);
    // The search begins at the second character so that a leading minus stays with its number:
    // "-5" is then refused as below 0, not read as a range with no start.
    const std::size_t dash = item.find('-', 1);
    IdRange range;
    range.first = static_cast<int32_t>(ParseInteger(item.substr(0, dash), 0, highest, "--id"));
    range.last =
        dash == std::string::npos
            ? range.first
            : static_cast<int32_t>(ParseInteger(item.substr(dash + 1), 0, highest, "--id"));
    // Equal ends are fine (5-5 is one ID); 9-5 is refused rather than turned round.
    if (range.last < range.first)
      throw InputError("--id " + item + ": a range goes from the lower ID to the higher");
    ranges.push_back(range);
    if (comma == std::string::npos) return ranges;
    start = comma + 1;
  }
}

const char* const kOverview =
    "usage: tolvern COMMAND [ARGUMENTS] [OPTIONS]\n"
    "\n"
    "Pokes a Tolvern server endpoint from a shell, or stands in for one. Commands:\n"
    "  serve                        host a server: print connections, messages and calls,\n"
    "                               relay broadcasts, answer calls\n"
    "  send HOST[:PORT] ID TEXT     send one message (TEXT \"-\": one per line of stdin)\n"
    "  send HOST[:PORT] ID --file PATH\n"
    "                               send the text of a file (PATH \"-\": stdin)\n"
    "  send-table HOST[:PORT] ID FILE.csv\n"
    "                               send a CSV file (\"-\": stdin) as a data set\n"
    "  call HOST[:PORT] RPCID [VALUE...]\n"
    "                               call a procedure, print the returned text and data set\n"
    "  watch HOST[:PORT]            print the messages the server sends\n"
    "  clients REDIS_URL            list the clients of a cluster of hubs (serve --redis)\n"
    "\n"
    "Options (in brackets the commands they apply to; all others apply to every command):\n"
    "  -h, --help                   this text; 'tolvern COMMAND --help' tells more\n"
    "      --version                the tool's version\n"
    "      --json                   one JSON object per line (errors too, on stderr)\n"
    "  -q, --quiet                  no progress lines (listening, accept, close, connected,\n"
    "                               sent, reconnecting)\n"
    "  -v, --verbose                also each message's frame, messages skipped by --id,\n"
    "                               calls as they arrive [serve send send-table watch]\n"
    "      --connect-timeout S      give up connecting after S seconds (default 10)\n"
    "                               [send send-table call watch clients]\n"
    "  -b, --broadcast              ask the server to relay the message to its other\n"
    "                               clients [send send-table]\n"
    "  -f, --file PATH              the message's text from PATH, \"-\" for stdin [send]\n"
    "  -l, --lines                  one message per line of stdin or of --file [send]\n"
    "  -a, --address A              listen on A (default 127.0.0.1) [serve]\n"
    "  -p, --port P                 listen on port P (default 1678) [serve]\n"
    "      --reply ID=TEXT          answer call ID with TEXT; repeatable [serve]\n"
    "      --exec 'PROGRAM [ARG...]'\n"
    "                               answer each other call with what PROGRAM prints, run\n"
    "                               with the call's values as arguments, no shell [serve]\n"
    "      --exec-timeout S         stop a PROGRAM that runs longer (default 10) [serve]\n"
    "      --timestamps             start each line with the local time [serve watch]\n"
    "      --stats [S]              print the server's statistics every S seconds (default\n"
    "                               5) and on exit [serve]\n"
    "      --redis URL              join a cluster of hubs through Redis at URL\n"
    "                               (redis://[:PASSWORD@]HOST[:PORT][/DB]) [serve]\n"
    "      --cluster NAME           the cluster's name (default \"default\") [serve clients]\n"
    "      --hub NAME               this hub's name in the cluster (default: this\n"
    "                               computer's name, \":\", the port, \"-\", a random\n"
    "                               suffix) [serve]\n"
    "      --redis-streams          cross through capped Redis streams: nothing lost in a\n"
    "                               brief outage (every hub of the cluster alike) [serve]\n"
    "      --cluster-secret-file PATH\n"
    "                               sign and verify what crosses with the secret in PATH\n"
    "                               (or TOLVERN_CLUSTER_SECRET) [serve]\n"
    "      --forward                send each line CLIENTID ID TEXT of stdin to that\n"
    "                               client, on this hub or another [serve]\n"
    "  -t, --timeout S              wait S whole seconds for the reply (default 10) [call]\n"
    "  -C, --count N                end after N messages [watch]\n"
    "  -W, --time-limit S           end after S seconds, with exit code 3 [watch]\n"
    "  -i, --id LIST                only messages with these IDs, as in 1001,1005-1009;\n"
    "                               repeatable [watch]\n"
    "      --reconnect              wait for the server, reconnect when it closes [watch]\n"
    "\n"
    "HOST is an IPv4 address or a host name; the port defaults to 1678 and must be 1 to\n"
    "32767. Message IDs are 1 (a call) or 1001 to 99999. Seconds may have a fraction (0.5).\n"
    "Short options take their value next (-C 5 or -C5) and flags combine (-qv). \"--\" ends\n"
    "the options: values that start with \"-\" go after it (tolvern call HOST 7 -- -5).\n"
    "Text output escapes line breaks, tabs, other control characters and backslashes in\n"
    "received texts (\\n, \\t, \\x1b, \\\\), so that each record starts a line of its own;\n"
    "--json gives the texts exactly.\n"
    "\n"
    "Exit codes: 0 done (serve or watch interrupted, watch -C reached); 1 connection or\n"
    "library failure; 2 bad command line or input (nothing was sent, or for send --lines\n"
    "the lines refused were not); 3 a time limit passed (call without reply, watch -W).\n";

const std::map<std::string, std::string>& CommandUsage() {
  static const std::map<std::string, std::string> usage = {
      {"serve",
       "usage: tolvern serve [-a A] [-p P] [--reply ID=TEXT]... [--exec 'PROGRAM [ARG...]']\n"
       "                     [--exec-timeout S] [--timestamps] [--stats [S]] [-q] [-v] [--json]\n"
       "                     [--forward] [--redis URL [--cluster NAME] [--hub NAME]\n"
       "                     [--redis-streams] [--cluster-secret-file PATH]]\n"
       "\n"
       "Listens on A (default 127.0.0.1; 0.0.0.0 for every interface, \"\" for this computer's\n"
       "own address) and port P (default 1678, at most 32767), raising its descriptor limit as\n"
       "far as the system allows and saying how many connections that leaves room for.\n"
       "Prints each connection (accept), close, received message (ID, broadcast flag, sender,\n"
       "text; a data set as a table) and call. Relays broadcast messages with IDs above 1000\n"
       "to the other clients, as the library does. A message it cannot read as what it claims\n"
       "to be (ID 1 but no call record, a text ending like a data set that is none, a\n"
       "reserved ID) is printed as malformed.\n"
       "\n"
       "Calls are answered by the first rule that fits:\n"
       "  --reply ID=TEXT   call number ID gets TEXT as its returned text (repeatable).\n"
       "  --exec 'PROGRAM [ARG...]'\n"
       "                    PROGRAM runs with ARGs, then the call's values, as its arguments;\n"
       "                    what it prints on stdout (less one final line break) is the\n"
       "                    returned text. It is started directly, never through a shell:\n"
       "                    the COMMAND is split at spaces, quotes and $ mean nothing, and the\n"
       "                    values, which come from the network, are passed as they are and\n"
       "                    cannot change what runs. A value may start with \"-\": end the\n"
       "                    ARGs with \"--\" when PROGRAM takes options (--exec 'prog --').\n"
       "                    TOLVERN_RPCID holds the call number and TOLVERN_SENDER the\n"
       "                    caller. Its stdin is empty, its stderr is serve's.\n"
       "                    It must end within --exec-timeout S (default 10) and print at most\n"
       "                    1 MiB, or it is stopped and the call is not answered; so is a call\n"
       "                    whose PROGRAM exits with a code other than 0. Up to 4 run at once;\n"
       "                    up to 256 further calls wait, later ones are not answered.\n"
       "  otherwise         the call's values joined by \",\".\n"
       "A call is reported \"replied\" once the reply is handed to a connection that is still\n"
       "open; one whose caller has gone (or half-closed) is reported as not answered.\n"
       "\n"
       "-q leaves out the listening, accept and close lines; -v adds each message's frame (as\n"
       "the record writes it) and each call as it arrives. --stats prints what the endpoint has\n"
       "moved and holds (messages and bytes in and out, frames dropped, connections closed at\n"
       "a bound, pending, held and queued bytes, paused connections; then each connection)\n"
       "every S seconds (default 5) and once more on exit. Runs until interrupted (Ctrl-C or\n"
       "SIGTERM: exit 0); exit 1 when it cannot listen, 2 for a bad option.\n"
       "\n"
       "--redis URL joins this hub to the cluster NAME (--cluster, default \"default\") of hubs\n"
       "sharing that Redis: broadcasts reach the clients of every hub, a targeted send to a\n"
       "client of another hub reaches it there, calls stay here, and the hub's clients are\n"
       "listed for `tolvern clients`. URL is redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]; a\n"
       "password may come from TOLVERN_REDIS_PASSWORD instead (the command line shows in the\n"
       "process list). Local traffic never waits for Redis; while it is away serve goes on\n"
       "alone and counts what could not cross. Delivery across hubs is at most once. The\n"
       "hub's name (--hub) must be unique in the cluster: the default is; a name held by\n"
       "another live hub is refused (exit 2 at start-up, as is a password Redis refuses).\n"
       "Every change of the link is printed with its reason, and each other hub as it\n"
       "appears and expires. --redis-streams keeps what crosses in capped streams (10,000\n"
       "entries each), so a hub away for a while gets what was sent meanwhile; every hub of\n"
       "the cluster must use it. With a secret (--cluster-secret-file, or\n"
       "TOLVERN_CLUSTER_SECRET) every payload is signed and one that does not verify is\n"
       "dropped; without one, anyone who can publish on the Redis server can speak for a hub.\n"
       "--forward sends each line CLIENTID ID TEXT of stdin to that client (a targeted send,\n"
       "across the hubs when another holds it). With --stats the cluster's counts follow the\n"
       "server's.\n"},
      {"clients",
       "usage: tolvern clients REDIS_URL [--cluster NAME] [--connect-timeout S] [--json]\n"
       "\n"
       "Lists the clients of the cluster NAME (default \"default\") of hubs joined through the\n"
       "Redis at REDIS_URL (serve --redis): one line per client, its client ID and its hub,\n"
       "ordered by hub. Hubs whose entries have expired (a hub that died) are left out. Exit 0\n"
       "when listed, 1 when Redis cannot be reached within the connect timeout (default 10)\n"
       "or cannot list, 2 for a bad URL or name.\n"},
      {"send",
       "usage: tolvern send HOST[:PORT] ID TEXT [-b] [--connect-timeout S] [-q] [-v] [--json]\n"
       "       tolvern send HOST[:PORT] ID -                   one message per line of stdin\n"
       "       tolvern send HOST[:PORT] ID --file PATH [--lines]\n"
       "\n"
       "Connects, sends message ID (1 or 1001 to 99999) and waits until it has left (at most\n"
       "10 s). --broadcast asks the server to relay it to its other clients. The text comes\n"
       "from TEXT, or from the file PATH (\"-\" for stdin) with --file, which also takes texts\n"
       "too long for a command line. With TEXT \"-\", or --lines, every line of stdin (or of\n"
       "--file) is one message, sent as it is read: empty lines are skipped and a line break\n"
       "\"\\r\\n\" counts as \"\\n\". A text must not contain \"!>\", the frame end. Prints one\n"
       "line when done (-q: none); -v also prints each frame sent.\n"
       "Exit 0 when sent, 1 when the connection failed, 2 for a refused ID or text (with\n"
       "--lines: the lines refused are named and skipped, the others are sent).\n"},
      {"send-table",
       "usage: tolvern send-table HOST[:PORT] ID FILE.csv [-b] [--connect-timeout S] [-q] [-v]\n"
       "                          [--json]\n"
       "\n"
       "Reads FILE.csv (\"-\" for stdin; the first line names the columns; fields in double\n"
       "quotes may hold commas, line breaks and \"\" for a quote), and sends it as a data set\n"
       "under message ID. Exit 2 when the file cannot be read or a row would not travel\n"
       "intact (its line is named), 1 when the connection failed.\n"},
      {"call",
       "usage: tolvern call HOST[:PORT] RPCID [VALUE...] [-t S] [--connect-timeout S] [-q]\n"
       "                    [--json]\n"
       "\n"
       "Calls procedure RPCID with the VALUEs as parameters and waits up to S whole seconds\n"
       "(default 10) for the reply. Prints the returned text as it came, then the returned\n"
       "data set as a table. Values that start with \"-\" go after \"--\". Exit 0 on a reply,\n"
       "3 when none came in time, 1 when the connection failed, 2 for a value that cannot\n"
       "travel (one holding \"!>\" or a separator of the call format).\n"},
      {"watch",
       "usage: tolvern watch HOST[:PORT] [-C N] [-W S] [-i LIST]... [--timestamps]\n"
       "                     [--reconnect] [--connect-timeout S] [-q] [-v] [--json]\n"
       "\n"
       "Connects and prints every message received (ID, broadcast flag, server, text; a data\n"
       "set as a table). --id LIST prints only the IDs listed (1001,1005-1009; repeatable);\n"
       "-v shows the others as skipped, and each message's frame. -C N ends after N messages\n"
       "printed (exit 0); -W S ends after S seconds (exit 3), whichever comes first.\n"
       "--timestamps starts each line with the local time. --reconnect waits for a server\n"
       "that is not there yet and connects again when it closes, waiting 0.1 s, then twice as\n"
       "long each time up to 5 s. Otherwise runs until interrupted (exit 0) or until the\n"
       "server closes the connection (exit 1).\n"},
  };
  return usage;
}

}  // namespace

// Keeps the order of the table, which Nearest relies on to settle ties.
std::vector<std::string> OptionNames() {
  std::vector<std::string> names;
  for (const Option& option : kOptions) names.emplace_back(option.name);
  return names;
}

// Reads a decimal number that must fill the whole text and lie from `low` to `high`, both
// included; `what` opens the error message. "12x", "-" and "" are refused, while leading zeros are
// allowed ("007" is 7).
long long ParseInteger(const std::string& text, long long low, long long high,
                       const std::string& what) {
  // strtoll sets errno on overflow but does not clear it on success, so an older ERANGE would make
  // a good number fail.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // strtoll would skip leading blanks and accept a plus sign; the test of the first character
  // refuses " 5" and "+5". It comes after the test for empty text. ERANGE is tested as well
  // because an overflowing number comes back as the nearest long long, which could lie within wide
  // limits.
  if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE || value < low ||
      value > high || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-'))
    throw InputError(what + " must be a whole number from " + std::to_string(low) + " to " +
                     std::to_string(high) + ", not \"" + text + "\"");
  return value;
}

std::chrono::milliseconds ParseSeconds(const std::string& text, const std::string& what) {
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // strtod also reads signs, blanks, exponents, hexadecimal, "inf" and "nan". Allowing only digits
  // and dots rules these out: "1e3" is refused.
  const bool plain = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
  // "1.2.3" passes the character test but leaves strtod short of the end, and "." converts
  // nothing. A huge number becomes infinity and fails the upper limit.
  if (!plain || end != text.c_str() + text.size() || !(seconds > 0) || seconds > kLongestSeconds)
    throw InputError(what + " must be a number of seconds above 0 and at most " +
                     std::to_string(static_cast<long long>(kLongestSeconds)) + ", not \"" + text +
                     "\"");
  // Rounds to whole milliseconds, at least 1: 0.5 gives 500, and 0.0001 would round to 0 but gives
  // 1, so that a time above zero never turns into none.
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

// Cuts at the last colon. Without one, substr takes the whole text as the host and the port keeps
// the default of Endpoint; "host:" is refused because its port is empty.
Endpoint ParseEndpoint(const std::string& text) {
  Endpoint endpoint;
  const std::size_t colon = text.rfind(':');
  endpoint.host = text.substr(0, colon);
  if (colon != std::string::npos)
    endpoint.port =
        static_cast<int>(ParseInteger(text.substr(colon + 1), 1, kHighestPort, "the port"));
  // Refuses a host that is empty or only spaces, as in ":1678", and one that still holds a colon:
  // "fe80::1" is cut into "fe80:" and port 1 and stops here.
  if (endpoint.host.find_first_not_of(' ') == std::string::npos ||
      endpoint.host.find(':') != std::string::npos)
    throw InputError("\"" + text + "\" is not HOST[:PORT] (an IPv4 address or a host name)");
  return endpoint;
}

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
      const bool optionalValue = option->value && option->value[0] == '[';
      if (optionalValue) {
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

  if (!line.command.empty() && CommandUsage().count(line.command) == 0) {
    const std::string nearest =
        Nearest(line.command, std::vector<std::string>(std::begin(kCommands), std::end(kCommands)));
    throw InputError(
        "unknown command \"" + line.command + "\"" +
        (nearest.empty() ? " (see tolvern --help)" : " (did you mean " + nearest + "?)"));
  }
  for (const auto& [option, value] : options) {
    const std::string name = option->name;
    if (!AppliesTo(*option, line.command))
      throw InputError("--" + name + " does not apply to " + line.command);
    if (name == "json")
      line.json = true;
    else if (name == "help")
      line.help = true;
    else if (name == "version")
      line.version = true;
    else if (name == "quiet")
      line.quiet = true;
    else if (name == "verbose")
      line.verbose = true;
    else if (name == "connect-timeout")
      line.connectTimeout = ParseSeconds(value, "--connect-timeout");
    else if (name == "broadcast")
      line.broadcast = true;
    else if (name == "file")
      line.file = value;
    else if (name == "lines")
      line.lines = true;
    else if (name == "address")
      line.address = value;
    else if (name == "port")
      line.port = static_cast<int>(ParseInteger(value, 1, kHighestPort, "--port"));
    else if (name == "reply")
      line.replies.push_back(ParseReplyRule(value));
    else if (name == "exec")
      line.exec = SplitCommand(value);
    else if (name == "exec-timeout")
      line.execTimeout = ParseSeconds(value, "--exec-timeout");
    else if (name == "timestamps")
      line.timestamps = true;
    else if (name == "stats")
      line.stats = value.empty() ? kDefaultStatsPeriod : ParseSeconds(value, "--stats");
    else if (name == "redis")
      line.redis = value;
    else if (name == "cluster")
      line.cluster = value;
    else if (name == "hub")
      line.hub = value;
    else if (name == "redis-streams")
      line.redisStreams = true;
    else if (name == "cluster-secret-file")
      line.clusterSecretFile = value;
    else if (name == "forward")
      line.forward = true;
    else if (name == "timeout")
      line.timeoutSeconds = static_cast<int>(ParseInteger(value, 1, 86400, "--timeout"));
    else if (name == "count")
      line.count = ParseInteger(value, 1, 1000000000000LL, "--count");
    else if (name == "time-limit")
      line.limit = ParseSeconds(value, "--time-limit");
    else if (name == "id")
      for (const IdRange& range : ParseIdList(value)) line.ids.push_back(range);
    else if (name == "reconnect")
      line.reconnect = true;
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

// An empty or unknown command gets the general text, so the caller need not check the name first.
std::string UsageText(const std::string& command) {
  const auto found = CommandUsage().find(command);
  return found == CommandUsage().end() ? kOverview : found->second;
}

}  // namespace tolvern::tool
