// The transport's failures and look-ups: system errors numbered as Windows Sockets numbers them
// (a refused connection, a port in use, operations that cannot be done), host and route
// look-ups that give empty text instead of failing, and the computer's name.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/error_matchers.h"
#include "support/ports.h"
#include "support/pump.h"
#include "support/sockets.h"
#include "support/transport_fixture.h"
#include "transport/platform.h"
#include "transport/socketx.h"
#include "transport/wsa_errors.h"

using tolvern::Error;
using tolvern::test::PumpPending;
using tolvern::test::PumpUntil;
using tolvern::test::TransportTest;
using tolvern::transport::NewSocket;
using tolvern::transport::SocketX;
namespace st = tolvern::transport::state;
namespace wsa = tolvern::transport::wsa;

namespace {

TEST_F(TransportTest, RefusedConnectionRaisesConnectWith10061) {
  // The port is only known to be free when it is picked, so the connect follows soon after.
  // Another process taking it in between would turn the refusal into a connection.
  const int closedPort = tolvern::test::PickFreePort();  // nothing listens there
  client = NewSocket();
  std::vector<int16_t> connects;
  client->Connect = [&](int16_t code) { connects.push_back(code); };
  client->RemoteAddress("127.0.0.1");
  // Ports travel as signed 16-bit numbers, so those above 32767 turn negative: 50000 is passed as
  // -15536, the same 16 bits.
  client->RemotePort(static_cast<int16_t>(closedPort));
  client->Create();
  client->Bind();
  client->ConnectTo();  // omitted arguments: RemoteAddress, RemotePort
  // The refusal must come from the loop, so nothing may have been raised by the time ConnectTo
  // returns.
  EXPECT_TRUE(connects.empty());
  ASSERT_TRUE(PumpUntil([&] { return !connects.empty(); }));
  // Comparing the whole list checks the code and also that Connect came only once so far.
  EXPECT_EQ(connects, std::vector<int16_t>{wsa::kConnectionRefused});
  EXPECT_EQ(client->State(), st::kClosed);
  EXPECT_EQ(client->LastErrorText(), "Connection refused");
}

TEST_F(TransportTest, FailuresRaiseWindowsSocketsNumbers) {
  // The listener serves twice: its port is the one in use for the Bind below, and the target of
  // the row that connects while connecting.
  StartListener();
  auto occupied = NewSocket();
  occupied->LocalAddress("127.0.0.1");
  occupied->LocalPort(static_cast<int16_t>(port));
  occupied->Create();
  try {
    occupied->Bind();
    // Without this line a Bind that succeeds would skip the catch block and the test would pass
    // unnoticed.
    ADD_FAILURE() << "binding a port in use succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), wsa::kAddressInUse);
    EXPECT_EQ(e.Source(), "SocketX");
    EXPECT_EQ(e.Description(), "Address already in use");
    // The instance keeps the text as well, so it can be read after the exception has been handled.
    EXPECT_EQ(occupied->LastErrorText(), "Address already in use");
  }

  struct Case {
    const char* what;
    std::function<void(SocketX&)> op;
    int32_t number;
  };
  // Each row is one operation and the number it must raise. The rows start from an instance on
  // which only Create has been called, so a row does any further setup itself.
  const std::vector<Case> cases = {
      {"Write before connecting", [](SocketX& s) { s.Write("x"); }, wsa::kNotConnected},
      {"AttachHandle of no accepted connection", [](SocketX& s) { s.AttachHandle(12345); },
       wsa::kNotSocket},
      {"ConnectTo a name that does not resolve",
       [](SocketX& s) { s.ConnectTo("no-such-host.invalid", 80); }, wsa::kHostNotFound},
      {"ConnectTo port 0", [](SocketX& s) { s.ConnectTo("127.0.0.1", 0); },
       wsa::kAddressNotAvailable},
      {"Bind to an address that is not here",
       [](SocketX& s) {
         // This address belongs to a range reserved for documentation, so no interface of the
         // computer should have it.
         s.LocalAddress("192.0.2.1");
         s.Bind();
       },
       wsa::kAddressNotAvailable},
      {"Bind twice",
       [](SocketX& s) {
         s.Bind();
         s.Bind();
       },
       wsa::kInvalidArgument},
      {"blocking ConnectTo refused",
       [](SocketX& s) {
         // Blocking makes the refusal come out of ConnectTo as an error, where the first test gets
         // it through the Connect event.
         s.Blocking(true);
         s.ConnectTo("127.0.0.1", static_cast<int16_t>(tolvern::test::PickFreePort()));
       },
       wsa::kConnectionRefused},
      {"ConnectTo while connecting",
       [&](SocketX& s) {
         // The loop does not run between the two calls, so the second finds the first attempt
         // still under way.
         s.ConnectTo("127.0.0.1", static_cast<int16_t>(port));
         s.ConnectTo("127.0.0.1", static_cast<int16_t>(port));
       },
       wsa::kAlreadyInProgress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new instance for each row keeps a bound, connecting or failed state from reaching the next
    // one.
    auto s = NewSocket();
    s->Create();
    EXPECT_TOLVERN_ERROR(c.op(*s), c.number);
  }
  PumpPending();
}

// POSIX errors come through one table; on Windows the numbers are Winsock's own, and the Win32
// codes of overlapped operations are translated.
TEST(WsaErrors, SystemErrorsBecomeWindowsSocketsNumbers) {
  namespace tr = tolvern::transport;
#if defined(_WIN32)
  const std::pair<int, int32_t> rows[] = {
      {10054, 10054}, {10061, 10061}, {10048, 10048},
      {11001, 11001}, {0, 0},         {64, 10054},  // ERROR_NETNAME_DELETED
      {1225, 10061},                                // ERROR_CONNECTION_REFUSED
      {1236, 10053},                                // ERROR_CONNECTION_ABORTED
      {121, 10060},                                 // ERROR_SEM_TIMEOUT
      {2, 10107},                                   // ERROR_FILE_NOT_FOUND: no closer number
  };
#else
  // The inputs are named because errno values differ between systems. EDOM has nothing to do with
  // sockets and shows the fallback, 10107.
  const std::pair<int, int32_t> rows[] = {
      {ECONNRESET, 10054},    {ENOTCONN, 10057},
      {ETIMEDOUT, 10060},     {ECONNREFUSED, 10061},
      {EPIPE, 10058},         {EADDRINUSE, 10048},
      {EADDRNOTAVAIL, 10049}, {ECONNABORTED, 10053},
      {ENETDOWN, 10050},      {ENETUNREACH, 10051},
      {EHOSTUNREACH, 10065},  {EINVAL, 10022},
      {EMFILE, 10024},        {0, 0},
      {EDOM, 10107},
  };
#endif
  for (const auto& [error, number] : rows)
    EXPECT_EQ(tr::platform::WsaNumber(error), number) << error;
  // The number alone is enough: the source and the text are filled in from it.
  const Error e = tr::SocketError(10061);
  EXPECT_EQ(e.Source(), "SocketX");
  EXPECT_EQ(e.Description(), "Connection refused");
}

TEST_F(TransportTest, HostLookupGivesTheIPv4AddressOrEmptyText) {
  struct Case {
    std::string name;
    std::string address;
  };
  const Case cases[] = {
      {"localhost", "127.0.0.1"},
      {"127.0.0.1", "127.0.0.1"},
      {"no-such-host.invalid", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookup = NewSocket();
    lookup->Blocking(true);
    lookup->LookupSetting(tolvern::transport::lookup::kRoute);
    lookup->Create();
    // A leftover value makes the empty results meaningful: if a failed look-up left the address
    // alone, "stale" would still be there.
    lookup->RemoteAddress("stale");
    // This has to be on before HostName is written, since that write starts the look-up.
    lookup->HostLookup(true);
    lookup->HostName(c.name);
    EXPECT_EQ(lookup->RemoteAddress(), c.address);
    EXPECT_EQ(lookup->HostName(), c.name);
    lookup->HostLookup(false);
    lookup->Disconnect();
  }
  // Without HostLookup, writing HostName looks nothing up.
  auto plain = NewSocket();
  plain->RemoteAddress("10.1.2.3");
  plain->HostName("localhost");
  EXPECT_EQ(plain->RemoteAddress(), "10.1.2.3");
}

TEST_F(TransportTest, RouteLookupNamesTheLocalInterfaceWithoutConnecting) {
  auto route = NewSocket();
  route->Blocking(true);
  route->LookupSetting(tolvern::transport::lookup::kRoute);
  route->Create();
  route->Bind();
  // With the route setting, ConnectTo only finds which local address would be used to reach the
  // target.
  route->ConnectTo("127.0.0.1", 80);  // nothing needs to listen there
  EXPECT_EQ(route->ActualLocalAddress(), "127.0.0.1");
  route->Disconnect();
  EXPECT_EQ(route->State(), st::kClosed);
  // A missing destination is an error here, unlike the empty host name above, which just gives an
  // empty address.
  EXPECT_TOLVERN_ERROR(route->ConnectTo("", 80), wsa::kDestinationRequired);
}

TEST(ComputerName, IsTheSystemsFullName) {
  const std::string expected = tolvern::test::net::HostName();  // gethostname
  EXPECT_EQ(tolvern::transport::GetThisComputerName(), expected);
  // Checked separately, because two empty names would also compare equal.
  EXPECT_FALSE(tolvern::transport::GetThisComputerName().empty());
}

}  // namespace
