/// @file
/// Everything a host application needs: include this one header.
#pragma once

#include "tolvern/client_socket.h"
#include "tolvern/collection.h"
#include "tolvern/datasets.h"
#include "tolvern/error.h"
#include "tolvern/event_loop.h"
#include "tolvern/message.h"
#include "tolvern/relay.h"
#include "tolvern/rpc.h"
#include "tolvern/server_loops.h"
#include "tolvern/server_socket.h"
#include "tolvern/socket_state.h"
#include "tolvern/statistics.h"
#include "tolvern/tls.h"
#include "tolvern/value.h"
#include "tolvern/version.h"

/// The library: endpoints (CServerSocket, CClientSocket and its connections, CClient), the
/// records they carry (CMessage, CRPC, CDataSet), the thread's EventLoop, and Error.
namespace tolvern {}

/// @mainpage Tolvern
///
/// A C++17 class library through which applications exchange messages over TCP: a server
/// endpoint (tolvern::CServerSocket) accepts any number of client endpoints
/// (tolvern::CClientSocket); they trade plain messages (tolvern::CMessage), data sets
/// (tolvern::CDataSet) and remote procedure calls (tolvern::CRPC), driven by the thread's
/// tolvern::EventLoop. Include `tolvern/tolvern.h`; the hubs joined through Redis are
/// `tolvern/cluster.h` (library tolvern::cluster), the C interface `tolvern/tolvern_c.h`.
///
/// @section threads Threads
/// Every class says on which thread it may be used. In short: an endpoint, its connections and
/// its timers belong to the thread that made them, whose EventLoop delivers their events one at
/// a time; the library has no threads of its own and takes no locks on that path. Only
/// EventLoop::Post and EventLoop::Stop, and a LoopHandle, may be used from other threads. The
/// records (CMessage, CRPC, CDataSet, CDataRow, CDataColumn, Collection, Value), Error and the
/// statistics are plain values: any thread, one at a time per object (several may read one at
/// once).
///
/// @section errors Errors
/// A failure raises tolvern::Error. Its Number() is what a host compares with: the names are in
/// tolvern::errc (5, 6, 9, 13, 91 and 457 with source "Tolvern"; -2147171503, -2147171502 and
/// -2147171500 with source "Tolvern.DLL"; the Windows Sockets numbers, 10048, 10054, 10061 and
/// so on, with source "SocketX", the same on every platform). Every operation an error passes
/// through appends " - Tolvern.DLL->Class.Operation()" to its Description(), innermost first, so
/// the description is a trail; compare numbers, never descriptions. Each operation's comment
/// names the numbers it raises and when; property reads and writes, the registry's accessors
/// and the look-ups (GetTCPAddrByName, GetINETTCPIPAddress) add no suffix, and operations that
/// raise nothing say so. Parsers answer false for malformed input; only a number that does not
/// fit its integer raises 6. Sends on an endpoint that is not connected (or not listening) do
/// nothing and raise nothing. A tolvern::Error that ends the handling of a socket event the
/// loop delivers is kept by the socket component, not passed on; a host's own exception from a
/// handler passes through the library unchanged. Want of memory raises std::bad_alloc.
