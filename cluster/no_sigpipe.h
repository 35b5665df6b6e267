// The one piece of the Redis link that depends on the platform.
#pragma once

namespace tolvern::cluster::detail {

/// Calls fn(arg) so that a write to a connection whose peer has gone cannot raise SIGPIPE in the
/// host: hiredis writes with write(2), which does not ask the system to spare the process.
/// Where writes raise no signal (Windows) this only calls fn(arg).
void CallWithoutSigpipe(void (*fn)(void*), void* arg);

}  // namespace tolvern::cluster::detail
