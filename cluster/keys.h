// The names the hubs share in Redis: key and channel prefixes, the check of a cluster name, and
// client IDs compared without regard to ASCII case.
#pragma once

#include <string>

namespace tolvern::cluster {

/// "tolvern:CLUSTER:", the prefix of the cluster's keys.
std::string KeyPrefix(const std::string& cluster);
/// The prefix of the cluster's channels. Keys belong to a database, channels to the whole
/// server: on database N (not 0) the channels are "tolvern:CLUSTER@N:...", so a cluster of the
/// same name on another database is another cluster ("@" is in no cluster name).
std::string ChannelPrefix(const std::string& cluster, int db);
/// Raises tolvern::Error 5 (source "Hub") for a name that ValidClusterName refuses.
void CheckClusterName(const std::string& cluster);
/// `text` with A-Z made a-z: client IDs are compared so.
std::string LowerAscii(const std::string& text);

}  // namespace tolvern::cluster
