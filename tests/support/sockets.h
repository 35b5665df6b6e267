// The BSD socket calls the test peers make, on POSIX and on Windows (Winsock), under one set of
// names, so that the peers have no platform branches of their own. The header includes no system
// header (no <windows.h> in the tests that use it). Sockets made here are non-blocking and not
// inherited by child processes, and no send raises SIGPIPE. 127.0.0.1 only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvern::test::net {

#if defined(_WIN32)
using Fd = std::uintptr_t;  // SOCKET
inline constexpr Fd kNoFd = ~Fd{0};
#else
using Fd = int;
inline constexpr Fd kNoFd = -1;
#endif

/// A new non-blocking IPv4 TCP socket, or kNoFd (LastError() tells why).
Fd OpenTcp();
void Close(Fd fd);
/// Makes `fd` blocking or not; false when that fails.
bool SetBlocking(Fd fd, bool blocking);

/// Binds `fd` to 127.0.0.1:`port`, with the platform's address reuse first when `reuse` is set
/// as the library's listeners do it (SO_REUSEADDR on POSIX; SO_EXCLUSIVEADDRUSE on Windows, where
/// SO_REUSEADDR would share a port in use).
bool BindLoopback(Fd fd, int port, bool reuse);
bool Listen(Fd fd, int backlog);
/// Binds `fd` to the loopback address 127.0.0.`host` on a port the system picks, so that what
/// it connects to sees that address as the peer (127.0.0.2 is a second loopback address).
bool BindLoopbackSource(Fd fd, int host);
/// Starts connecting `fd` to 127.0.0.1:`port`: 1 connected, 0 under way (wait until writable,
/// then ask ConnectError), -1 failed.
int StartConnect(Fd fd, int port);
/// The outcome of a connect that was under way: 0, or the socket error.
int ConnectError(Fd fd);
/// Accepts a waiting connection as a non-blocking socket; kNoFd when none is waiting or it failed.
Fd Accept(Fd listener);

/// send() and recv() that never wait: the bytes moved, 0 for the end of the stream (Receive),
/// or -1 with LastError() set.
long Send(Fd fd, const char* data, std::size_t size);
long Receive(Fd fd, char* data, std::size_t size);

enum class Option { kNoDelay, kKeepAlive, kReceiveBuffer };
bool SetOption(Fd fd, Option option, int value);
/// The option's value, or -1 when it cannot be read.
int GetOption(Fd fd, Option option);

/// This end's port and the peer's, as the system numbers them (0 to 65535); -1 on failure.
int LocalPort(Fd fd);
int PeerPort(Fd fd);

/// Waits up to `timeoutMs` for `fd` to be readable (`write` false) or writable: 1 ready (an
/// error or a hang-up counts), 0 timed out, -1 failed.
int Wait(Fd fd, bool write, int timeoutMs);

/// Ends the sending side (the peer reads the end of stream).
void ShutdownWrite(Fd fd);
/// Makes the coming close abortive: the peer sees a reset.
void ResetOnClose(Fd fd);

/// This computer's host name, as gethostname() gives it.
std::string HostName();

/// The last socket error (errno, WSAGetLastError), and what it means.
int LastError();
bool WouldBlock(int error);
bool Interrupted(int error);
/// A connection that went before it was accepted.
bool Aborted(int error);
/// The text of a socket error value.
std::string ErrorText(int error);

}  // namespace tolvern::test::net
