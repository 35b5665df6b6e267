// The cluster's listing: one script run by Redis, for a hub's directory and for listers.
#include "listing.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "keys.h"
#include "redis_link.h"
#include "tolvern/cluster/cluster_listing.h"

namespace tolvern::cluster {
namespace {

// Lists the live hubs' clients as hub, {client ID, hub, ...}, ...; drops hubs whose entry has
// expired from the set. Atomic, so a hub announcing itself meanwhile is never pruned.
constexpr const char* kListScript = R"lua(
local out = {}
for _, hub in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  if redis.call('EXISTS', ARGV[1] .. 'hub:' .. hub) == 1 then
    out[#out + 1] = hub
    out[#out + 1] = redis.call('HGETALL', ARGV[1] .. 'clients:' .. hub)
  else
    redis.call('SREM', KEYS[1], hub)
  end
end
return out
)lua";

}  // namespace

// An invalid cluster name throws here, before anything is sent and without calling `done`.
// Otherwise one command fetches everything, so hubs and clients come from the same moment in
// Redis.
void ListCluster(RedisLink& link, const std::string& cluster,
                 std::function<void(bool ok, const std::vector<std::string>& hubs,
                                    const std::vector<ClusterClient>& clients)>
                     done) {
  CheckClusterName(cluster);
  const std::string prefix = KeyPrefix(cluster);
  // The "1" tells EVAL that one key follows: the hubs set becomes KEYS[1] and the bare prefix
  // ARGV[1], from which the script builds each hub's key names.
  link.Command({"EVAL", kListScript, "1", prefix + "hubs", prefix},
               [done = std::move(done)](const RedisReply& reply) {
                 std::vector<std::string> hubs;
                 std::vector<ClusterClient> clients;
                 // An error reply, such as a failed script, also ends here, with both lists still
                 // empty. A cluster without hubs is an empty array and counts as success.
                 if (reply.type != RedisReply::Type::Array) {
                   if (done) done(false, hubs, clients);
                   return;
                 }
                 // The reply alternates a hub name and its field list: for {h1, {...}, h2, {...}}
                 // i is 0, then 2. Testing i + 1 skips an unpaired last element and, unlike size()
                 // - 1, cannot wrap on an empty array.
                 for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
                   const std::string& hub = reply.elements[i].text;
                   // Skipping the pair drops the hub's clients too, so no client is listed under a
                   // hub missing from `hubs`.
                   if (!ValidHubName(hub)) continue;
                   hubs.push_back(hub);
                   const auto& fields = reply.elements[i + 1].elements;
                   // HGETALL comes back flat, field then value, so the step of two visits the
                   // client IDs; the values are not used.
                   for (std::size_t f = 0; f + 1 < fields.size(); f += 2)
                     if (ValidHubName(fields[f].text)) clients.push_back({fields[f].text, hub});
                 }
                 // Redis promises no order for sets or hashes, so the order that callers are
                 // promised is made here.
                 std::sort(hubs.begin(), hubs.end());
                 std::sort(clients.begin(), clients.end(), [](const auto& a, const auto& b) {
                   return a.hub != b.hub ? a.hub < b.hub : a.clientId < b.clientId;
                 });
                 if (done) done(true, hubs, clients);
               });
}

void ListClusterClients(
    RedisLink& link, const std::string& cluster,
    std::function<void(bool ok, const std::vector<ClusterClient>& clients)> done) {
  ListCluster(link, cluster,
              [done = std::move(done)](bool ok, const std::vector<std::string>&,
                                       const std::vector<ClusterClient>& clients) {
                if (done) done(ok, clients);
              });
}

struct ClusterListing::Impl {
  Impl(const std::string& url, std::string cluster, RedisLinkOptions options)
      : cluster(std::move(cluster)), link(url, options) {}
  std::string cluster;
  RedisLink link;
};

ClusterListing::ClusterListing(const std::string& redisUrl, const std::string& cluster,
                               RedisLinkOptions options) {
  // Checked before Impl is built, so a refused name throws before a link exists.
  CheckClusterName(cluster);
  impl_ = std::make_unique<Impl>(redisUrl, cluster, options);
}

ClusterListing::~ClusterListing() = default;

bool ClusterListing::Ready() const {
  return impl_->link.CommandsReady();
}

std::string ClusterListing::Url() const {
  return impl_->link.Url();
}

std::string ClusterListing::LastError() const {
  return impl_->link.LastError();
}

void ClusterListing::List(
    std::function<void(bool ok, const std::vector<ClusterClient>& clients)> done) {
  ListClusterClients(impl_->link, impl_->cluster, std::move(done));
}

}  // namespace tolvern::cluster
