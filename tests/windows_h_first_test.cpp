// A Windows host that includes <windows.h> (all of it: min, max, SendMessage and the rest)
// before the library's headers.
#undef WIN32_LEAN_AND_MEAN
#undef NOMINMAX
#include <windows.h>
// The library's headers after it.
#include <gtest/gtest.h>

#include "support/send_message_calls.h"
#include "tolvern/tolvern.h"

TEST(WindowsHeaderFirst, EveryEndpointsSendMessageWorks) {
  tolvern::test::SendMessageOnEveryEndpoint();
}
