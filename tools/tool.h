// The pieces of the `tolvern` command-line tool that its commands share: exit codes, the
// failures that end a command, and the parsed command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tolvern/error.h"

namespace tolvern::tool {

/// Exit codes of every command.
namespace exitcode {
constexpr int kOk = 0;        ///< done: a reply arrived, a message left, serve/watch interrupted
constexpr int kFailure = 1;   ///< a connection or the library failed (refused, closed, ...)
constexpr int kBadInput = 2;  ///< the command line or the input is wrong; nothing was sent
constexpr int kTimedOut = 3;  ///< a time limit passed: `call` without reply, `watch -W`
}  // namespace exitcode

/// Bad input from the user: exit code kBadInput.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A command that could not be done: what went wrong, the exit code, and the library's error
/// when one was behind it.
class Failure : public std::runtime_error {
 public:
  Failure(int exitCode, const std::string& what, std::optional<Error> error = std::nullopt)
      : std::runtime_error(what), exitCode_(exitCode), error_(std::move(error)) {}
  int ExitCode() const noexcept { return exitCode_; }
  const std::optional<Error>& LibraryError() const noexcept { return error_; }

 private:
  int exitCode_;
  std::optional<Error> error_;
};

/// HOST[:PORT] of a server endpoint.
struct Endpoint {
  std::string host;
  int port = 1678;
  std::string Text() const { return host + ":" + std::to_string(port); }
};

/// An inclusive range of message IDs (`watch --id`).
struct IdRange {
  int32_t first = 0;
  int32_t last = 0;
  bool operator==(const IdRange& other) const { return first == other.first && last == other.last; }
};

/// How often `serve --stats` prints when no period is given.
constexpr std::chrono::milliseconds kDefaultStatsPeriod{5000};

/// The command line, parsed. Each option sets its members (options.cpp).
struct CommandLine {
  std::string command;  ///< serve, send, send-table, call, watch, clients ("" with --help)
  std::vector<std::string> args;  ///< positional arguments after the command
  // Every command.
  bool json = false;     ///< --json
  bool help = false;     ///< --help, -h
  bool version = false;  ///< --version
  bool quiet = false;    ///< --quiet, -q: no progress lines
  bool verbose = false;  ///< --verbose, -v: frames, skipped and undeliverable messages
  /// --connect-timeout (send, send-table, call, watch)
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
  // send, send-table
  bool broadcast = false;           ///< --broadcast, -b
  std::optional<std::string> file;  ///< --file, -f (send): the text from a file, "-" stdin
  bool lines = false;               ///< --lines, -l (send): one message per line
  // serve
  std::string address = "127.0.0.1";                     ///< --address, -a
  int port = 1678;                                       ///< --port, -p
  std::vector<std::pair<int32_t, std::string>> replies;  ///< --reply ID=TEXT
  std::vector<std::string> exec;                         ///< --exec 'PROGRAM [ARG...]', split
  std::chrono::milliseconds execTimeout = std::chrono::seconds(10);  ///< --exec-timeout
  bool timestamps = false;  ///< --timestamps (serve, watch)
  /// --stats [S] (serve): how often the statistics are printed; none without the option.
  std::optional<std::chrono::milliseconds> stats;
  int threads = 1;                   ///< --threads N (serve): loops, one thread each
  std::optional<std::string> redis;  ///< --redis URL (serve): join a cluster of hubs
  std::string cluster = "default";   ///< --cluster NAME (serve, clients)
  std::optional<std::string> hub;    ///< --hub NAME (serve): this hub's name in the cluster
  bool redisStreams = false;         ///< --redis-streams (serve): the cluster's streams mode
  std::optional<std::string> clusterSecretFile;  ///< --cluster-secret-file PATH (serve)
  bool forward = false;  ///< --forward (serve): lines CLIENTID ID TEXT of stdin, sent
  std::optional<int32_t> maxConnections;  ///< --max-connections N (serve)
  std::optional<std::string> allow;       ///< --allow LIST (serve): the addresses admitted
  // call
  std::chrono::milliseconds timeout = std::chrono::seconds(10);  ///< --timeout, -t
  // watch
  std::optional<long long> count;                  ///< --count, -C
  std::optional<std::chrono::milliseconds> limit;  ///< --time-limit, -W
  std::vector<IdRange> ids;                        ///< --id, -i (empty: every ID)
  bool reconnect = false;                          ///< --reconnect
  // TLS (tls.cpp): serve with --tls-cert and --tls-key; the commands that connect with --tls.
  bool tls = false;                ///< --tls
  std::string tlsCert;             ///< --tls-cert F: serve's certificate, or the client's
  std::string tlsKey;              ///< --tls-key F: its private key
  std::string tlsCa;               ///< --tls-ca F: the CA the peer is verified against
  std::string tlsServerName;       ///< --tls-server-name N (connecting): default HOST
  bool insecure = false;           ///< --insecure (connecting): the server is not verified
  bool requireClientCert = false;  ///< --require-client-cert (serve)
};

/// Parses argv (without the program name). Raises InputError for unknown options (naming the
/// nearest known one), options that miss their value or do not belong to the command, and bad
/// numbers.
CommandLine ParseCommandLine(const std::vector<std::string>& argv);

/// Every long option the tool knows, without the leading "--".
std::vector<std::string> OptionNames();

/// Every command the tool knows.
const std::vector<std::string>& CommandNames();

/// HOST[:PORT]; the port must be 1 to 32767 (default 1678). Raises InputError.
Endpoint ParseEndpoint(const std::string& text);

/// A decimal integer within [low, high], or InputError naming `what`.
long long ParseInteger(const std::string& text, long long low, long long high,
                       const std::string& what);

/// A duration in seconds, fractions allowed ("0.5"), above 0 and at most a week, or InputError
/// naming `what`.
std::chrono::milliseconds ParseSeconds(const std::string& text, const std::string& what);

/// The usage text of `command` ("" for the overview).
std::string UsageText(const std::string& command);

/// Runs the tool: parses the command line, runs the command, reports errors on stderr. Returns
/// the exit code.
int Main(const std::vector<std::string>& argv);

}  // namespace tolvern::tool
