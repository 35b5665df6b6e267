// What the commands of `tolvern` share: waiting on the loop with a deadline, reading input,
// and the errors of the library that mean bad input.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "output.h"
#include "tolvern/error.h"
#include "tool.h"

namespace tolvern::tool {

using Clock = std::chrono::steady_clock;

/// How a wait on the loop ended.
enum class Waited { kDone, kTimedOut, kInterrupted };

/// Runs this thread's loop until `done()` holds, `deadline` passes (none: no limit) or an
/// interrupt comes (once os::CatchInterrupts was called).
Waited RunUntil(const std::function<bool()>& done, std::optional<Clock::time_point> deadline);

/// Errors the library raises for what the user asked to send: bad input, exit code 2.
bool IsInputError(const Error& e);

/// The content of the file `path`, or of stdin for "-". Raises InputError.
std::string ReadInput(const std::string& path);

/// Raises InputError when `text` cannot travel as a message text (it holds "!>").
void CheckMessageText(const std::string& text, const std::string& what);

/// `tolvern serve` (serve.cpp).
int Serve(const CommandLine& line, Events& events);

}  // namespace tolvern::tool
