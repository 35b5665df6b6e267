// How a client endpoint starts a call request whose GUID no other call of the endpoint holds.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tolvern/rpc.h"

namespace tolvern::detail {

/// Starts `request` as SetRPCID(lRPCID) does, with a GUID that `inUse` does not claim: when the
/// clock's GUID is taken, the next clock readings whose digits differ are tried in turn, so the
/// GUID stays digits followed by the call number.
void StartRequest(CRPC& request, int32_t lRPCID,
                  const std::function<bool(const std::string& guid)>& inUse);

}  // namespace tolvern::detail
