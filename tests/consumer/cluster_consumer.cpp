// Links the installed tolvern::cluster: a link that is made and dropped at once, and a payload
// read back.
#include <tolvern/cluster.h>

#include <iostream>

int main() {
  tolvern::cluster::RedisLink link("redis://:secret@127.0.0.1:1/2");
  tolvern::cluster::RelayMessage message;
  message.hub = "a";
  message.text = "hello";
  tolvern::cluster::RelayMessage back;
  if (!tolvern::cluster::DecodeRelay(tolvern::cluster::EncodeRelay(message), back) ||
      back.text != "hello")
    return 1;
  std::cout << link.Url() << "\n";
  return link.Url() == "redis://:****@127.0.0.1:1/2" ? 0 : 1;
}
