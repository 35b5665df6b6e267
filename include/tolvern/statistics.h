/// @file
/// What an endpoint has moved and what it holds now: GetStatistics() of CServerSocket and
/// CClientSocket. Every bound on what peers can make an endpoint keep shows here, so a host can
/// watch how close its connections come to them. Plain values: a reading may go to any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvern {

/// One connection: the server endpoint's connection to a client, or a client endpoint's
/// connection to its server. Counts run from the connection's start; "now" figures are what it
/// holds at the moment of reading. A plain value: any thread.
struct ConnectionStatistics {
  std::string id;  ///< the client ID at the server, the server ID at a client
  /// Whether the connection is connected now.
  bool connected = false;

  int64_t messagesIn = 0;       ///< messages received (frames that parsed, call replies included)
  int64_t bytesIn = 0;          ///< bytes read from the connection
  int64_t messagesOut = 0;      ///< messages sent (a relayed broadcast counts at each recipient)
  int64_t bytesOut = 0;         ///< bytes handed to the system
  int64_t framesDropped = 0;    ///< frames that ended but did not parse
  int64_t framesOversized = 0;  ///< partial frames dropped at SetMaxBufferSize
  /// The connection was closed at a bound: 0 if not, otherwise the code it was closed with
  /// (10053: its unsent backlog passed SetMaxQueueSize, or it held the largest partial frame
  /// when SetMaxTotalBufferSize was passed).
  int16_t closedAtBound = 0;

  int64_t pendingBytes = 0;    ///< received messages not yet raised, by their cost in memory
  int64_t heldBytes = 0;       ///< memory of the partial frame waiting for its end
  int64_t queuedBytes = 0;     ///< bytes accepted for sending and not yet handed to the system
  bool readingPaused = false;  ///< reading stopped at SetMaxPendingSize until the host drains
  int64_t pauses = 0;          ///< how often reading stopped at SetMaxPendingSize
};

/// An endpoint: totals over its life (connections that are gone included) and its connections
/// now. A plain value: a reading may go to any thread.
struct Statistics {
  /// Messages received (call replies included).
  int64_t messagesIn = 0;
  /// Bytes read.
  int64_t bytesIn = 0;
  /// Messages sent (a broadcast counts at each recipient).
  int64_t messagesOut = 0;
  /// Bytes handed to the system.
  int64_t bytesOut = 0;
  int64_t framesDropped = 0;        ///< frames that ended but did not parse
  int64_t framesOversized = 0;      ///< partial frames dropped at SetMaxBufferSize
  int64_t closedAtQueueBound = 0;   ///< connections closed at SetMaxQueueSize
  int64_t closedAtBufferBound = 0;  ///< connections closed at SetMaxTotalBufferSize (server)
  int64_t pauses = 0;               ///< times a connection stopped reading at SetMaxPendingSize
  int64_t lateRepliesDropped = 0;   ///< call replies nobody waited for, dropped (client)
  /// Received messages dropped because the endpoint whose connection received them had gone
  /// when this endpoint's RaiseMessages took them (server; several endpoints on one thread).
  int64_t messagesOrphaned = 0;
  /// TLS handshakes that failed (a certificate that did not verify, a peer that does not speak
  /// TLS, a handshake past SetHandshakeTimeout) and TLS connections that failed later (a record
  /// that did not decrypt); lastTlsFailure tells the last one's reason.
  int64_t tlsFailures = 0;
  std::string lastTlsFailure;  ///< the reason of the last TLS failure ("" before any)
  /// Connections closed at SetMaxTotalQueueSize (server)
  int64_t closedAtTotalQueueBound = 0;
  /// Connections refused at SetMaxConnections or SetMaxConnectionsPerAddress (server)
  int64_t refusedAtLimit = 0;
  int64_t refusedByAddress = 0;  ///< connections refused by SetAllowedAddresses (server)
  /// Connections accepted and closed at once for want of a descriptor (server)
  int64_t refusedForDescriptors = 0;
  /// Connections whose peer keep-alive found gone (closed with 10060)
  int64_t foundDead = 0;

  int64_t pendingBytes = 0;  ///< all connections' received messages not yet raised
  /// The bound on pendingBytes in force (server: SetMaxTotalPendingSize; client: the one
  /// connection's SetMaxPendingSize).
  int64_t maxTotalPendingSize = 0;
  int64_t heldBytes = 0;       ///< all partial frames
  int64_t queuedBytes = 0;     ///< all unsent bytes
  int64_t lateReplies = 0;     ///< call replies kept that no call has taken (client)
  int64_t lateReplyBytes = 0;  ///< their cost in memory (client)
  /// The memory all unsent bytes hold, a shared frame once: what SetMaxTotalQueueSize bounds
  /// (server)
  int64_t queuedMemory = 0;
  int64_t openConnections = 0;     ///< connections holding a socket: what SetMaxConnections bounds
  int64_t maxTotalBufferSize = 0;  ///< the bound of SetMaxTotalBufferSize in force (server)
  int64_t maxTotalQueueSize = 0;   ///< the bound of SetMaxTotalQueueSize in force (server)
  int64_t maxConnections = 0;      ///< the limit of SetMaxConnections in force (server)
  /// Connections whose reading is stopped now, at SetMaxPendingSize.
  int32_t pausedConnections = 0;

  /// Each connection: at a server in the order of GetAllClients(), at a client the one
  /// connection (none while idle).
  std::vector<ConnectionStatistics> connections;
};

/// One int64_t figure of the statistics, by name: where an endpoint keeps it, and where each
/// connection does. Constant: any thread.
struct StatisticsCounter {
  const char* name;               ///< the member's name (the tool prints the figure under it)
  int64_t Statistics::*endpoint;  ///< the endpoint's figure
  /// Each connection's figure, of which the endpoint's is the sum (the totals' including the
  /// connections gone); nullptr for a figure the endpoint alone keeps.
  int64_t ConnectionStatistics::*connection;
  bool bytes;  ///< a number of bytes (otherwise a number of times or of things)
};

/// Every int64_t figure of Statistics, in the order it declares them, so that a program can
/// print, store or add them up by name without naming each (`tolvern serve --stats` does).
/// pausedConnections and the connections' id, connected, readingPaused and closedAtBound are
/// not counters and are not listed.
///
/// Adding a counter: declare it in Statistics (and in ConnectionStatistics when each connection
/// keeps it too), then add its one line here; the endpoints' sums and the tool's text and JSON
/// take it from this list. Where the endpoint counts it is the only other change.
inline constexpr StatisticsCounter kStatisticsCounters[] = {
    {"messagesIn", &Statistics::messagesIn, &ConnectionStatistics::messagesIn, false},
    {"bytesIn", &Statistics::bytesIn, &ConnectionStatistics::bytesIn, true},
    {"messagesOut", &Statistics::messagesOut, &ConnectionStatistics::messagesOut, false},
    {"bytesOut", &Statistics::bytesOut, &ConnectionStatistics::bytesOut, true},
    {"framesDropped", &Statistics::framesDropped, &ConnectionStatistics::framesDropped, false},
    {"framesOversized", &Statistics::framesOversized, &ConnectionStatistics::framesOversized,
     false},
    {"closedAtQueueBound", &Statistics::closedAtQueueBound, nullptr, false},
    {"closedAtBufferBound", &Statistics::closedAtBufferBound, nullptr, false},
    {"pauses", &Statistics::pauses, &ConnectionStatistics::pauses, false},
    {"lateRepliesDropped", &Statistics::lateRepliesDropped, nullptr, false},
    {"messagesOrphaned", &Statistics::messagesOrphaned, nullptr, false},
    {"tlsFailures", &Statistics::tlsFailures, nullptr, false},
    {"closedAtTotalQueueBound", &Statistics::closedAtTotalQueueBound, nullptr, false},
    {"refusedAtLimit", &Statistics::refusedAtLimit, nullptr, false},
    {"refusedByAddress", &Statistics::refusedByAddress, nullptr, false},
    {"refusedForDescriptors", &Statistics::refusedForDescriptors, nullptr, false},
    {"foundDead", &Statistics::foundDead, nullptr, false},
    {"pendingBytes", &Statistics::pendingBytes, &ConnectionStatistics::pendingBytes, true},
    {"maxTotalPendingSize", &Statistics::maxTotalPendingSize, nullptr, true},
    {"heldBytes", &Statistics::heldBytes, &ConnectionStatistics::heldBytes, true},
    {"queuedBytes", &Statistics::queuedBytes, &ConnectionStatistics::queuedBytes, true},
    {"lateReplies", &Statistics::lateReplies, nullptr, false},
    {"lateReplyBytes", &Statistics::lateReplyBytes, nullptr, true},
    {"queuedMemory", &Statistics::queuedMemory, nullptr, true},
    {"openConnections", &Statistics::openConnections, nullptr, false},
    {"maxTotalBufferSize", &Statistics::maxTotalBufferSize, nullptr, true},
    {"maxTotalQueueSize", &Statistics::maxTotalQueueSize, nullptr, true},
    {"maxConnections", &Statistics::maxConnections, nullptr, false},
};

}  // namespace tolvern
