// What `serve --redis` and `clients` need of the cluster library. cluster_join.cpp implements it
// with tolvern::cluster where that is built, and otherwise refuses the options as bad input, so
// the tool builds and runs without hiredis.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "events.h"
#include "tolvern/server_socket.h"
#include "tool.h"

namespace tolvern::tool {

/// A serve host's membership of a cluster: made by JoinCluster, left when destroyed.
class ClusterJoin {
 public:
  virtual ~ClusterJoin() = default;
  /// Prints the cluster's counts (serve --stats).
  virtual void PrintStats(Events& events) = 0;
  /// Why the hub will not join, when it was refused before it ever joined for a fault that
  /// retrying does not mend (its name held by another live hub, a password Redis refuses):
  /// serve then exits with kBadInput.
  virtual std::optional<std::string> Refused() const = 0;
};

/// serve --forward: lines `CLIENTID ID TEXT` of standard input, read on a thread of their own
/// and sent from the loop as the host's targeted sends (across the hubs when another holds the
/// client).
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  /// Sends the lines that arrived since the last call.
  virtual void Poll() = 0;
};
std::unique_ptr<Forwarder> StartForwarding(const std::shared_ptr<CServerSocket>& server,
                                           Events& events);

/// Whether this tool was built with the cluster library.
bool ClusterSupported();

/// Checks --redis, --cluster and --hub before anything listens: InputError for a URL or name
/// that is refused, or when the tool was built without cluster support.
void CheckClusterOptions(const CommandLine& line);

/// Joins `server` (listening already) to the cluster of `line` (--redis, --cluster, --hub),
/// printing the link's state changes. Raises InputError for a URL or name that is refused, or
/// when the tool was built without cluster support.
std::unique_ptr<ClusterJoin> JoinCluster(const std::shared_ptr<CServerSocket>& server,
                                         const CommandLine& line, Events& events);

/// `tolvern clients URL`: lists the cluster's clients. Returns the exit code or raises
/// InputError / Failure.
int Clients(const CommandLine& line, Events& events);

}  // namespace tolvern::tool
