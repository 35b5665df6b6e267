/// @file
/// Hubs joined through Redis: the tolvern::cluster library (link with tolvern::cluster).
#pragma once

#include "tolvern/cluster/cluster_listing.h"
#include "tolvern/cluster/cluster_relay.h"
#include "tolvern/cluster/hub.h"
#include "tolvern/cluster/redis_options.h"

/// Hubs joined through Redis: server endpoints on several machines that act as one (the
/// library tolvern::cluster, on hiredis and libcrypto).
namespace tolvern::cluster {}
