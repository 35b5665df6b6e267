// Links the installed tolvern::cluster: a lister that is made and dropped at once, and a URL read
// back with its password masked.
#include <tolvern/cluster.h>

#include <iostream>

int main() {
  tolvern::cluster::ClusterListing listing("redis://:secret@127.0.0.1:1/2", "chat");
  if (listing.Ready() || !tolvern::cluster::ValidHubName("a:1")) return 1;
  std::cout << listing.Url() << "\n";
  return listing.Url() == "redis://:****@127.0.0.1:1/2" &&
                 tolvern::cluster::RedisUrl::Parse("redis://h:7/1").db == 1
             ? 0
             : 1;
}
