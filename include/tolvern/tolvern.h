// Everything a host application needs: include this one header.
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
