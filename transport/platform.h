// The transport's seam to the operating system. Every system call the library makes is made
// behind these functions and those of memory/system.h and common/local_time.h
// (platform_posix.cpp or platform_winsock.cpp: the build compiles the one for its target) or
// through Asio's portable socket operations; no other file includes a system header. Failures come
// back as Windows Sockets numbers (wsa_errors.h), the numbers the socket component reports on every
// platform: Winsock gives them itself, POSIX errors are mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvern::transport::platform {

#if defined(_WIN32)
using SocketHandle = std::uintptr_t;                         // SOCKET
inline constexpr SocketHandle kNoSocket = ~SocketHandle{0};  // INVALID_SOCKET
#else
using SocketHandle = int;  // a descriptor
inline constexpr SocketHandle kNoSocket = -1;
#endif

/// The Windows Sockets number of a system error value, as the socket calls and Asio's system
/// category report it (errno on POSIX; a Winsock number, or the Win32 code of an overlapped
/// operation, on Windows). 0 for 0; WSASYSCALLFAILURE (10107) when no number fits.
int32_t WsaNumber(int systemError) noexcept;

/// A new IPv4 TCP socket that child processes do not inherit and whose writes cannot raise
/// SIGPIPE; kNoSocket with `error` set to the failure's number.
SocketHandle OpenTcpSocket(int32_t& error) noexcept;

/// Keeps `socket` (one Asio accepted, which it makes inheritable) from the processes this one
/// starts later, as OpenTcpSocket's are: a child would hold the connection open after the
/// process closed it. Never fails.
void KeepFromChildren(SocketHandle socket) noexcept;

/// Gives a socket that no Asio object holds back to the system.
void CloseSocket(SocketHandle socket) noexcept;

/// The socket options the component writes on sockets it has not handed to Asio yet.
enum class Option {
  kNoDelay,        ///< TCP_NODELAY (0 or 1)
  kKeepAlive,      ///< SO_KEEPALIVE (0 or 1)
  kReceiveBuffer,  ///< SO_RCVBUF in bytes
  kSendBuffer,     ///< SO_SNDBUF in bytes
};
/// Sets `option` to `value` on `socket`: 0, or the failure's number.
int32_t SetOption(SocketHandle socket, Option option, int value) noexcept;

/// Keep-alive on a connected TCP socket: the system probes the peer after `idleSeconds` without
/// traffic, every `intervalSeconds`, and gives up after `count` probes unanswered; data left
/// unacknowledged for `userTimeoutMs` ends the connection too (TCP_USER_TIMEOUT, where the system
/// has it; 0 leaves the system's). Each value is at least 1. 0, or the first failure's number.
int32_t SetKeepAliveTimes(SocketHandle socket, int idleSeconds, int intervalSeconds, int count,
                          int userTimeoutMs) noexcept;
/// Turns keep-alive on `socket` off, and the time-out for unacknowledged data back to the
/// system's: 0, or the failure's number.
int32_t ClearKeepAlive(SocketHandle socket) noexcept;

/// Lets a listener bind its port again at once after a restart (SO_REUSEADDR on POSIX) without
/// letting another socket share a port in use (SO_EXCLUSIVEADDRUSE on Windows, where
/// SO_REUSEADDR would let any process bind the same port): 0, or the failure's number.
int32_t SetAddressReuse(SocketHandle socket) noexcept;

/// Whether listening sockets that share one port (SetPortSharing) have the system spread the
/// incoming connections among them: true on Linux (SO_REUSEPORT); elsewhere one listener
/// accepts for all the loops of a group.
bool PortSharingBalances() noexcept;
/// Lets `socket`, before it is bound, share its port with the other listening sockets of this
/// process that do the same (SO_REUSEPORT), the system spreading connections among them: 0, or
/// the failure's number (10045 where the system does not balance them).
int32_t SetPortSharing(SocketHandle socket) noexcept;

/// Binds `socket` to the IPv4 `address` (host byte order; 0 for any) and `port`: 0, or the
/// failure's number (10048 when the address is in use).
int32_t BindIPv4(SocketHandle socket, uint32_t address, uint16_t port) noexcept;

/// The local IPv4 end of `socket` (address in host byte order); false when it has none.
bool LocalIPv4(SocketHandle socket, uint32_t& address, uint16_t& port) noexcept;

/// `name` as an IPv4 address (host byte order): numeric text as it is, otherwise the first IPv4
/// address the system's resolver finds. 0, or the failure's number (11001 when none is found).
int32_t ResolveIPv4(const std::string& name, uint32_t& address);

/// Whether an accept that failed with `systemError` lost only that one connection, so the
/// listener goes on accepting.
bool IsTransientAcceptError(int systemError) noexcept;
/// Whether an accept failed for want of descriptors or memory: the pending connection stays
/// queued, and accepting may succeed once some are given back.
bool IsResourceShortage(int systemError) noexcept;

/// This computer's full host name, the one a look-up resolves to this machine: 0 with `name`
/// set, or the failure's number.
int32_t ComputerName(std::string& name);

/// Called as a thread's EventLoop goes, which happens only as its thread ends. On Windows, Asio's
/// own threads of the loop (for timers and readiness) are joined when its io_context goes, and a
/// thread that ends under the system's loader lock (one made with CreateThread) would wait for
/// them to exit for ever: from here on Asio ends them once they have finished their work, its own
/// remedy for that case. Nothing elsewhere.
void LoopEnding() noexcept;

/// Calls fn(arg) with SIGPIPE blocked on this thread, so that a write fn makes to a connection
/// whose peer has gone fails with EPIPE instead of ending the process; a SIGPIPE that fn raised
/// is taken back before the thread's signal mask is restored. Where writes raise no signal
/// (Windows) this only calls fn(arg).
void CallWithoutSigpipe(void (*fn)(void*), void* arg);

}  // namespace tolvern::transport::platform
