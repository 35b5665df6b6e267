// The relay payload decoder (and the heartbeat report's) on arbitrary bytes (what anyone able to
// publish on a cluster's channels can hand a hub): it never reads outside the payload, and a
// payload it takes is exactly the one its message encodes to (the format has one way to write each
// message).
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
  cluster::PayloadKind kind = cluster::PayloadKind::Message;
  bool signedWithMac = false;
  if (!cluster::DecodePayload(payload, message, &kind, &signedWithMac)) return 0;
  Require(!message.hub.empty(), "DecodePayload took a payload without a hub name", "");
  // A signed payload is its unsigned form with the MAC flag set and 32 bytes after it.
  std::string unsigned_(payload.substr(0, payload.size() - (signedWithMac ? 32 : 0)));
  if (signedWithMac) unsigned_[4] = static_cast<char>(unsigned_[4] & ~8);
  Require(cluster::EncodePayload(message, kind) == unsigned_,
          "a decoded payload does not encode back to itself", "");
  if (kind == cluster::PayloadKind::Report) {
    cluster::Report report;
    if (cluster::DecodeReport(message.text, report))
      Require(cluster::EncodeReport(report) == message.text,
              "a decoded report does not encode back to itself", "");
  }
  return 0;
}
