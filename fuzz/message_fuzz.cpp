// CMessage::ParseStream on arbitrary text: it must agree with the reference reader, raise
// nothing but the overflow of an ID in exponent notation, write back to a frame that reads as
// the same record, and give that record through the partial-frame buffer as well.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "messages/frame_buffer.h"
#include "tolvern/error.h"
#include "tolvern/message.h"

using namespace tolvern;
using namespace tolvern::fuzz;

namespace {

// Parses `text`; nullopt for false, and a raised overflow reported as `overflowed`.
std::optional<MessageValue> Parse(CMessage& message, std::string_view text, bool& overflowed) {
  overflowed = false;
  try {
    if (message.ParseStream(text)) return Snapshot(message);
  } catch (const Error& e) {
    Require(e.Number() == errc::kOverflow, "ParseStream raised an error other than overflow",
            e.what());
    overflowed = true;
  }
  Require(Snapshot(message) == MessageValue{}, "ParseStream did not reset the record");
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  CMessage message;
  message.FromClient("before");
  bool overflowed = false;
  const std::optional<MessageValue> got = Parse(message, input, overflowed);

  bool expectedOverflow = false;
  const std::optional<MessageValue> expected = ReferenceMessage(input, expectedOverflow);
  Require(overflowed == expectedOverflow, "ParseStream and the reference disagree on overflow");
  Require(got == expected, "ParseStream disagrees with the reference",
          "got " + (got ? Describe(*got) : std::string("false")) + "\nexpected " +
              (expected ? Describe(*expected) : std::string("false")));

  // Surrounding spaces change nothing.
  CMessage spaced;
  bool spacedOverflow = false;
  Require(Parse(spaced, "  " + input + " ", spacedOverflow) == got && spacedOverflow == overflowed,
          "spaces around a frame change its parse");
  if (!got) return 0;

  CheckMessageWritesBack(message);
  if (auto rpc = message.RPC()) CheckRpcWritesBack(*rpc);
  if (auto set = message.DataSet()) CheckDataSetWritesBack(*set);

  // A record parsing its own text reads it whole before resetting.
  CMessage nested;
  bool nestedOverflow = false;
  const auto fromCopy = Parse(nested, std::string(message.Message()), nestedOverflow);
  CMessage self = message;
  bool selfOverflow = false;
  Require(Parse(self, self.Message(), selfOverflow) == fromCopy && selfOverflow == nestedOverflow,
          "ParseStream of the record's own text differs from parsing a copy");

  // A frame whose text holds no "!>" travels: the partial-frame buffer gives the same record.
  if (got->text.find("!>") == std::string::npos && got->id >= 0 && got->id <= 99999) {
    FrameBuffer buffer;
    std::vector<std::shared_ptr<CMessage>> out;
    buffer.Feed(message.CreateStream(), "peer", out);
    MessageValue want = *got;
    want.fromClient = "peer";
    Require(out.size() == 1 && Snapshot(*out.front()) == want && buffer.Size() == 0,
            "the partial-frame buffer does not give the written frame back");
  }
  return 0;
}
