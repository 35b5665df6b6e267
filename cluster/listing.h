// The cluster's listing, asked of Redis through any link (a hub's or a lister's).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "redis_link.h"
#include "tolvern/cluster/hub.h"

namespace tolvern::cluster {

/// The live hubs of `cluster` (also those without clients) and their clients, through `link`:
/// `done` is called from the loop, with false and nothing when Redis could not be asked. Names
/// and client IDs that the hub-name rule refuses (ValidHubName) are left out: they were not
/// written by a hub. Hubs ordered by name; clients by hub, then client ID.
void ListCluster(RedisLink& link, const std::string& cluster,
                 std::function<void(bool ok, const std::vector<std::string>& hubs,
                                    const std::vector<ClusterClient>& clients)>
                     done);

/// Lists the live clients of `cluster` through `link`: `done` is called from the loop with false
/// and nothing when Redis could not be asked. Hubs whose entries have expired are pruned from the
/// cluster's set on the way. Ordered by hub, then client ID.
void ListClusterClients(
    RedisLink& link, const std::string& cluster,
    std::function<void(bool ok, const std::vector<ClusterClient>& clients)> done);

}  // namespace tolvern::cluster
