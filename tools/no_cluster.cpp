// The tool built without the cluster library: its options are refused as bad input.
#include "cluster_join.h"

namespace tolvern::tool {
namespace {

[[noreturn]] void Refuse(const std::string& what) {
  throw InputError(what +
                   ": this tolvern was built without cluster support (hiredis was not found "
                   "when it was built)");
}

}  // namespace

bool ClusterSupported() {
  return false;
}

void CheckClusterOptions(const CommandLine&) {
  Refuse("--redis");
}

std::unique_ptr<ClusterJoin> JoinCluster(const std::shared_ptr<CServerSocket>&, const CommandLine&,
                                         Events&) {
  Refuse("--redis");
}

int Clients(const CommandLine&, Events&) {
  Refuse("tolvern clients");
}

}  // namespace tolvern::tool
