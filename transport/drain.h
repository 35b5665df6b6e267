// A closed connection handing what it had queued to the peer (SocketX::Disconnect).
#pragma once

#include <asio/ip/tcp.hpp>
#include <chrono>

#include "transport/loop_core.h"
#include "transport/send_queue.h"
#include "transport/tls_session.h"

namespace tolvern::transport {

/// Starts draining `socket`, whose sending side is already shut down when `queue` is empty and
/// there is no `tls` session: the rest is sent as the peer takes it (through `tls`, which then
/// sends its close notification after it), then the sending side is ended and what the peer still
/// sends is read and dropped until it closes (a socket closed with unread data resets the
/// connection, and a reset can throw away bytes not yet delivered). It ends at the end of the
/// peer's stream, an error or after `limit`, and then closes the socket. Raises no event. The
/// loop core owns it: ending removes it, and a loop that goes first releases it.
void StartDrain(LoopCore& core, asio::ip::tcp::socket socket, SendQueue queue,
                std::chrono::milliseconds limit, std::unique_ptr<TlsSession> tls = nullptr);

}  // namespace tolvern::transport
