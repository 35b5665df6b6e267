// The look-ups of the socket component: a host name's IPv4 address, and the local end of the
// route towards an address.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <cstdint>
#include <string>

namespace tolvern::transport {

/// `name` as an IPv4 address: numeric text as it is, otherwise through the system's resolver.
/// 0, or the Windows Sockets number of the failure (11001 for a blank name or none found).
int32_t ResolveIPv4(const std::string& name, asio::ip::address_v4& address);

/// The local end (`address`, `port`) of the route to `target`:`targetPort`, found with a
/// datagram socket bound to `localAddress`:`localPort` (when either is set) and connected, which
/// sends nothing; the socket is closed before this returns. 0, or the failure's number.
int32_t LookUpRoute(asio::io_context& io, const std::string& localAddress, int16_t localPort,
                    const asio::ip::address_v4& target, uint16_t targetPort, std::string& address,
                    int16_t& port);

}  // namespace tolvern::transport
