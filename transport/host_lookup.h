// Look-ups through a temporary blocking instance of the socket component: the address a name
// resolves to (both endpoints' GetTCPAddrByName) and the local interface that leads to a host
// (the client's GetINETTCPIPAddress).
//
// Neither raises for a failure of the component: the result is then empty text and the instance
// is released without Disconnect. Both let the thread's event loop handle pending events while
// they run, so host handlers may run inside them; an exception such a handler throws passes
// through unchanged.
#pragma once

#include <string>

namespace tolvern::transport {

/// The IPv4 address text that `name` resolves to, or empty text. A blank name (only spaces)
/// gives empty text without making an instance. Runs the loop twice.
std::string LookUpHostAddress(const std::string& name);

/// The address of the local interface through which this computer reaches `name` (looked up
/// with LookUpHostAddress, port 80): a route look-up, a connected UDP socket that sends nothing.
/// Empty text when the name is blank (no instance is made) or anything fails. Runs the loop
/// three times.
std::string LookUpLocalInterface(const std::string& name);

}  // namespace tolvern::transport
