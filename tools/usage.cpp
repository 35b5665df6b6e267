// The help texts of `tolvern`: the overview and each command's, with the options listed from
// the option table.
#include <map>

#include "options.h"
#include "tool.h"

namespace tolvern::tool {
namespace {

constexpr std::size_t kWidth = 88;       // the longest line of a help text
constexpr std::size_t kHelpColumn = 31;  // where an option's help starts

const char* const kOverviewHead =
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
    "Options (in brackets the commands they apply to; all others apply to every command):\n";

const char* const kOverviewTail =
    "\n"
    "HOST is an IPv4 address or a host name; the port defaults to 1678 and must be 1 to\n"
    "32767. Message IDs are 1 (a call) or 1001 to 99999. Seconds may have a fraction (0.5).\n"
    "Short options take their value next (-C 5 or -C5) and flags combine (-qv). \"--\" ends\n"
    "the options: values that start with \"-\" go after it (tolvern call HOST 7 -- -5).\n"
    "Text output escapes line breaks, tabs, other control characters and backslashes in\n"
    "received texts (\\n, \\t, \\x1b, \\\\), so that each record starts a line of its own.\n"
    "--json gives texts as UTF-8 strings; a text that is not UTF-8 comes exactly as well, in\n"
    "base64, in a member named the same plus Base64 (text and textBase64).\n"
    "\n"
    "Exit codes: 0 done (serve or watch interrupted, watch -C reached); 1 connection or\n"
    "library failure; 2 bad command line or input (nothing was sent, or for send --lines\n"
    "the lines refused were not); 3 a time limit passed (call without reply, watch -W).\n";

/// The TLS paragraph of the commands that connect.
std::string TlsClientHelp() {
  return "\n"
         "--tls connects over TLS: the server's certificate must be issued by the CA of\n"
         "--tls-ca F (or one the system trusts) for HOST (or --tls-server-name N); --tls-cert F\n"
         "and --tls-key F show a client certificate to a server that asks for one. --insecure\n"
         "connects to any server at all and says so on stderr. A key's passphrase comes from\n"
         "TOLVERN_TLS_KEY_PASSWORD. A failed handshake is a connection failure (exit 1, error\n"
         "12175 with OpenSSL's reason); options or files that cannot be used are bad input.\n";
}

/// Each command's own help, before the list of the options it takes.
const std::map<std::string, std::string>& CommandUsage() {
  static const std::map<std::string, std::string> usage = {
      {"serve",
       "usage: tolvern serve [-a A] [-p P] [--reply ID=TEXT]... [--exec 'PROGRAM [ARG...]']\n"
       "                     [--exec-timeout S] [--timestamps] [--stats [S]] [-q] [-v] [--json]\n"
       "                     [--forward] [--threads N] [--redis URL [--cluster NAME] [--hub NAME]\n"
       "                     [--redis-streams] [--cluster-secret-file PATH]]\n"
       "                     [--tls-cert F --tls-key F [--tls-ca F] [--require-client-cert]]\n"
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
       "--threads N serves on N threads (default 1), each with its own loop and its own share\n"
       "of the connections, all on the one port: broadcasts and targeted sends reach the\n"
       "clients of every thread, each thread answers its own calls (up to 4 --exec commands\n"
       "each), and --stats prints the sums over the threads. Exit 1 also when a thread ends.\n"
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
       "server's.\n"
       "\n"
       "--tls-cert F and --tls-key F serve over TLS (a key's passphrase comes from\n"
       "TOLVERN_TLS_KEY_PASSWORD); --tls-ca F asks each client for a certificate issued by\n"
       "that CA, and --require-client-cert refuses a client without one. A client whose\n"
       "handshake fails is never accepted nor printed; --stats counts it (tlsFailures, with\n"
       "the last reason). Each accept line says who the client's certificate names.\n"},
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
       "--lines: the lines refused are named and skipped, the others are sent).\n" +
           TlsClientHelp()},
      {"send-table",
       "usage: tolvern send-table HOST[:PORT] ID FILE.csv [-b] [--connect-timeout S] [-q] [-v]\n"
       "                          [--json]\n"
       "\n"
       "Reads FILE.csv (\"-\" for stdin; the first line names the columns; fields in double\n"
       "quotes may hold commas, line breaks and \"\" for a quote), and sends it as a data set\n"
       "under message ID. Exit 2 when the file cannot be read or a row would not travel\n"
       "intact (its line is named), 1 when the connection failed.\n" +
           TlsClientHelp()},
      {"call",
       "usage: tolvern call HOST[:PORT] RPCID [VALUE...] [-t S] [--connect-timeout S] [-q]\n"
       "                    [--json]\n"
       "\n"
       "Calls procedure RPCID with the VALUEs as parameters and waits up to S seconds\n"
       "(default 10; a fraction too, as in 1.5) for the reply. Prints the returned text as it\n"
       "came, then the returned data set as a table. Values that start with \"-\" go after\n"
       "\"--\". Exit 0 on a reply, 3 when none came in time, 1 when the connection failed, 2\n"
       "for a value that cannot travel (one holding \"!>\" or a separator of the call format).\n" +
           TlsClientHelp()},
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
       "long each time up to 5 s (each close shown as a closed line). Otherwise runs until\n"
       "interrupted (exit 0) or until the server closes the connection (exit 1, said once, on\n"
       "stderr). Over TLS the connected line says who the server's certificate names.\n" +
           TlsClientHelp()},
  };
  return usage;
}

/// The help of one option: its names and value, then `help` wrapped into the help column.
std::string OptionHelp(const Option& option, const std::string& tag) {
  std::string out = option.letter ? std::string("  -") + option.letter + ", " : "      ";
  out += "--" + std::string(option.name);
  if (option.value) out += " " + std::string(option.value);
  std::vector<std::string> words;
  std::string word;
  for (const char* c = option.help;; ++c) {
    if (*c == ' ' || *c == 0) {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (*c == 0) break;
    } else {
      word += *c;
    }
  }
  if (!tag.empty()) words.push_back(tag);  // kept whole
  std::size_t column = out.size();
  if (column + 1 >= kHelpColumn) {
    out += "\n";
    column = 0;
  }
  bool lineStarted = false;
  for (const std::string& w : words) {
    if (lineStarted && column + 1 + w.size() > kWidth) {
      out += "\n";
      column = 0;
      lineStarted = false;
    }
    if (!lineStarted) {
      out.append(kHelpColumn - column, ' ');
      column = kHelpColumn;
    } else {
      out += ' ';
      ++column;
    }
    out += w;
    column += w.size();
    lineStarted = true;
  }
  return out + "\n";
}

}  // namespace

const std::vector<std::string>& CommandNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const auto& [name, text] : CommandUsage()) all.push_back(name);
    return all;
  }();
  return names;
}

std::string UsageText(const std::string& command) {
  const auto found = CommandUsage().find(command);
  std::string text;
  if (found == CommandUsage().end()) {
    text = kOverviewHead;
    for (const Option& option : Options())
      text += OptionHelp(option, *option.commands ? "[" + std::string(option.commands) + "]" : "");
    return text + kOverviewTail;
  }
  text = found->second + "\nOptions:\n";
  for (const Option& option : Options())
    if (AppliesTo(option, command)) text += OptionHelp(option, "");
  return text;
}

}  // namespace tolvern::tool
