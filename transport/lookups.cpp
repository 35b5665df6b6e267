/*
 * Resolves names through the platform layer, and finds a route's local end by connecting a UDP
 * socket and reading back the address the system chose for it.
 */
#include "transport/lookups.h"

#include <asio/ip/udp.hpp>

#include "transport/asio_errors.h"
#include "transport/platform.h"

namespace tolvern::transport {

int32_t ResolveIPv4(const std::string& name, asio::ip::address_v4& address) {
  uint32_t found = 0;
  if (const int32_t code = platform::ResolveIPv4(name, found)) return code;
  address = asio::ip::address_v4(found);
  return 0;
}

int32_t LookUpRoute(asio::io_context& io, const std::string& localAddress, int16_t localPort,
                    const asio::ip::address_v4& target, uint16_t targetPort, std::string& address,
                    int16_t& port) {
  using udp = asio::ip::udp;
  udp::socket route(io);
  asio::error_code ec;
  route.open(udp::v4(), ec);
  if (!ec && (!localAddress.empty() || localPort != 0)) {
    asio::ip::address_v4 local = asio::ip::address_v4::any();
    if (!localAddress.empty()) {
      // Returning early is fine for the open socket: its destructor closes it.
      if (const int32_t code = ResolveIPv4(localAddress, local)) return code;
    }
    route.bind(udp::endpoint(local, static_cast<uint16_t>(localPort)), ec);
  }
  if (!ec) route.connect(udp::endpoint(target, targetPort), ec);  // a datagram: nothing is sent
  if (ec) return CodeOf(ec);
  const udp::endpoint end = route.local_endpoint(ec);
  if (!ec && end.address().is_v4()) {
    address = end.address().to_string();
    // Ports above 32767 come out negative, 50000 as -15536; the cast at the bind reverses this.
    port = static_cast<int16_t>(end.port());
  }
  route.close(ec);
  return 0;
}

}  // namespace tolvern::transport
