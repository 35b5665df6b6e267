// Per-thread state of the library and the module procedures the subsystems share.
// GetNumericText and its integer conversion are declared in rpc/numeric_text.h (included here)
// because the RPC stream needs them below this layer. The inbound queue is
// messages/inbound_queue.h, the partial-frame buffer messages/frame_buffer.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/numeric_text.h"
#include "tolvern/collection.h"

namespace tolvern::mglobal {

constexpr int32_t kDefaultMaxPacketSize = 1000000;
constexpr int32_t kDefaultPort = 1678;

/// The port both endpoints use for `port`: the value when above 0, otherwise 1678, as the
/// component's 16-bit signed port. Raises 6 (Overflow) above 32767.
int16_t ChoosePort(int32_t port);

/// The thread's maximum packet size: the stored value if above 0, otherwise 1000000.
int32_t GetMaxPacketSize() noexcept;
/// Stores the thread's maximum packet size; 0 or less stores the default.
void StoreMaxPacketSize(int32_t value) noexcept;

/// Splits one arrival at every "!>" into frame candidates: "!>" is put back on every piece but
/// the last, blank pieces are skipped, and a text under 10 characters comes back unchanged as
/// the only entry. Never absent. Suffix " - Tolvern.DLL->MGlobal.GetMessagesFromStream()".
/// (The receivers use FrameBuffer, which finds frames in the byte stream instead.)
Collection<std::string> GetMessagesFromStream(std::string_view szStream);

/// True when `buffer` has at least 10 characters, begins with "<!" and ends with "!>"
/// (untrimmed; what lies between is not looked at).
bool MessageBufferValid(std::string_view buffer) noexcept;

/// Raises error 5 (source "Tolvern", naming "!>") when a message text to be sent contains the
/// frame end "!>", which would cut its frame on arrival. The senders call it and add their
/// own suffixes.
void CheckMessageText(std::string_view szMessage);

}  // namespace tolvern::mglobal
