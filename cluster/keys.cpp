// The names the hubs share in Redis.
#include "keys.h"

#include <algorithm>

#include "tolvern/cluster/hub.h"
#include "tolvern/error.h"

namespace tolvern::cluster {

std::string KeyPrefix(const std::string& cluster) {
  return "tolvern:" + cluster + ":";
}

// Database 0 adds no marker: cluster "a" gives "tolvern:a:" on database 0 and "tolvern:a@2:" on
// database 2.
std::string ChannelPrefix(const std::string& cluster, int db) {
  return db == 0 ? KeyPrefix(cluster) : "tolvern:" + cluster + "@" + std::to_string(db) + ":";
}

// ':' and '@' must stay refused, since the prefixes use them as separators and a name holding one
// could run into another cluster's prefix.
bool ValidClusterName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Admits '!' to '~'. A byte above 127 fails whether char is signed (negative, so not above ' ') or
// unsigned (not below 127).
bool ValidHubName(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 127; });
}

void CheckClusterName(const std::string& cluster) {
  if (!ValidClusterName(cluster))
    throw Error(errc::kInvalidCall, "Hub",
                "Invalid cluster name \"" + cluster + "\": use 1 to 64 of A-Z a-z 0-9 . _ -");
}

std::string LowerAscii(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tolvern::cluster
