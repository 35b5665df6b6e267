// The local time of day, as the system's reentrant call gives it (localtime_r, localtime_s):
// the platform file of transport/ defines it (platform_posix.cpp or platform_winsock.cpp), so
// that every system call of the library sits in one file for its target. Unlike
// std::localtime, it fills no buffer shared with the process's other callers of the C library.
#pragma once

#include <ctime>

namespace tolvern::detail::system {

/// The hour (0 to 23), minute and second (0 to 60, a leap second) of `seconds` since the epoch
/// in the local time zone; false, with nothing written, where the system cannot tell.
bool LocalTimeOfDay(std::time_t seconds, int& hour, int& minute, int& second) noexcept;

}  // namespace tolvern::detail::system
