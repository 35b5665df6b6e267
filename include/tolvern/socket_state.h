/// @file
/// The states of a socket, as CClient::GetSocketState() reports them.
#pragma once

#include <cstdint>

namespace tolvern {

/// Values of CClient::GetSocketState() (the connection's socket's state).
namespace socket_state {
constexpr int32_t kNone = 0;        ///< no socket: the connection was closed with CloseSocket
constexpr int32_t kClosed = 1;      ///< the socket is closed (the peer left, or it was reset)
constexpr int32_t kListening = 2;   ///< listening for connections
constexpr int32_t kConnecting = 3;  ///< a connection attempt is under way
constexpr int32_t kConnected = 4;   ///< connected: the only state in which messages travel
}  // namespace socket_state

}  // namespace tolvern
