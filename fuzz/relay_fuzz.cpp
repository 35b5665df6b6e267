// The relay payload decoder on arbitrary bytes (what anyone able to publish on a cluster's
// channels can hand a hub): it never reads outside the payload, and a payload it takes is
// exactly the one its message encodes to (the format has one way to write each message).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cluster/payload.h"
#include "fuzz_support.h"

using namespace tolvern;
using namespace tolvern::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  cluster::RelayMessage message;
  if (!cluster::DecodePayload(payload, message)) return 0;
  Require(!message.hub.empty(), "DecodePayload took a payload without a hub name", "");
  Require(cluster::EncodePayload(message) == payload,
          "a decoded payload does not encode back to itself", "");
  return 0;
}
