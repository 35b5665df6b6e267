// A remote procedure call service that answers with data sets, in one file.
//   rpc_service serve PORT          answers call 100 (the cities of a country) and call 101
//                                   (the countries), each with a text and a data set
//   rpc_service ask PORT COUNTRY    calls 100 with COUNTRY and prints the table it gets back
// Ports are 1 to 32767. The service runs until killed.
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "tolvern/tolvern.h"

using namespace tolvern;
using namespace std::chrono_literals;

constexpr int32_t kCitiesOf = 100;  // call numbers: the two sides agree on their meaning
constexpr int32_t kCountries = 101;

struct City {
  const char* name;
  const char* country;
  const char* population;
};
constexpr City kCities[] = {{"Oslo", "Norway", "709000"},
                            {"Bergen", "Norway", "291000"},
                            {"Aarhus", "Denmark", "285000"},
                            {"Copenhagen", "Denmark", "660000"},
                            {"Uppsala", "Sweden", "177000"}};

std::shared_ptr<CDataRow> Row(std::initializer_list<std::pair<const char*, std::string>> columns) {
  auto row = std::make_shared<CDataRow>();
  for (const auto& [name, value] : columns) row->AddColumn(name, value);
  return row;
}

int Serve(int port) {
  auto server = CServerSocket::Create();
  server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
    auto table = std::make_shared<CDataSet>();
    // Every parameter arrives as text; ParamValues is nullptr when the call has none.
    const auto params = call->ParamValues();
    if (call->RPCID() == kCitiesOf && params && params->Count() == 1) {
      const std::string& country = params->Item(1);
      for (const City& c : kCities)
        if (country == c.country)
          table->AddRow(Row({{"City", c.name}, {"Population", c.population}}));
      call->SetReturnString(std::to_string(table->CountRows()) + " cities in " + country);
    } else if (call->RPCID() == kCountries) {
      std::map<std::string, int> counts;
      for (const City& c : kCities) ++counts[c.country];
      for (const auto& [country, count] : counts)
        table->AddRow(Row({{"Country", country}, {"Cities", std::to_string(count)}}));
      call->SetReturnString(std::to_string(counts.size()) + " countries");
    } else {
      call->SetReturnString("unknown call " + std::to_string(call->RPCID()));
    }
    call->SetReturnDataSet(table);  // a data set without rows arrives as none (nullptr)
    try {
      server->ReplyRPC(call);  // back to the connection that asked (call->RPCSender())
    } catch (const Error& e) {
      // A peer's value that the reply cannot carry back (it would not read back): that call
      // goes unanswered, the service carries on.
      std::cout << "call " << call->RPCID() << " from " << call->RPCSender()
                << " not answered: " << e.Description() << std::endl;
      return;
    }
    std::cout << "call " << call->RPCID() << " from " << call->RPCSender() << ": "
              << call->ReturnString() << std::endl;
  };
  server->Listen("127.0.0.1", port);
  std::cout << "listening on 127.0.0.1:" << server->GetServerPort() << std::endl;
  EventLoop& loop = EventLoop::Current();
  Timer raise = loop.Every(5ms, [&] { server->RaiseMessages(); });
  Timer sweep = loop.Every(1s, [&] { server->ClearStaleClientSockets(); });
  loop.Run();
  return 0;
}

int Ask(int port, const std::string& country) {
  auto client = CClientSocket::Create();
  int16_t connectCode = -1;
  client->SocketConnect = [&](int16_t code, const std::string&) { connectCode = code; };
  client->Connect("127.0.0.1", port);
  while (connectCode == -1) EventLoop::Current().RunOne(100ms);
  if (connectCode != 0) {
    std::cerr << "cannot connect to 127.0.0.1:" << port << std::endl;
    return 1;
  }
  std::shared_ptr<CDataSet> cities;
  std::cout << client->RPC(kCitiesOf, 5, cities, country) << std::endl;  // waits up to 5 s
  if (cities)
    for (const auto& row : *cities)
      std::cout << "  " << row->GetColumnValue("City") << ": " << row->GetColumnValue("Population")
                << std::endl;
  return 0;
}

// A port as the endpoints take it: 1 to 32767; 0 for anything else.
int ParsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  const int port = std::stoi(text);
  return port <= 32767 ? port : 0;
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int port = argc > 2 ? ParsePort(argv[2]) : 0;
  try {
    if (mode == "serve" && argc == 3 && port > 0) return Serve(port);
    if (mode == "ask" && argc == 4 && port > 0) return Ask(port, argv[3]);
  } catch (const Error& e) {  // a time-out of the call, a port in use, ...
    std::cerr << "error " << e.Number() << ": " << e.Description() << std::endl;
    return 1;
  }
  std::cerr << "usage: rpc_service serve PORT | rpc_service ask PORT COUNTRY (PORT from 1 to 32767)"
            << std::endl;
  return 2;
}
