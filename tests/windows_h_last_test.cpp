// A Windows host that includes <windows.h> (all of it: min, max, SendMessage and the rest)
// after the library's headers.
#include <gtest/gtest.h>

#include "tolvern/tolvern.h"
// <windows.h> after the library's headers.
#undef WIN32_LEAN_AND_MEAN
#undef NOMINMAX
#include <windows.h>

#include "support/send_message_calls.h"

TEST(WindowsHeaderLast, EveryEndpointsSendMessageWorks) {
  tolvern::test::SendMessageOnEveryEndpoint();
}
