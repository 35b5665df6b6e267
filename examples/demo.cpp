// The whole system in one process: a server endpoint and three client endpoints on 127.0.0.1, a
// broadcast chat, a data set, call 7 with the values a and 12, a call nobody answers, and a
// client that closes and is swept. Prints who sent what to whom; exits 0 when all went as shown.
//
// One thread does everything: the server's host and the three clients' hosts share this
// thread's EventLoop. A loop timer calls RaiseMessages, so the server keeps answering while a
// client of the same thread waits inside RPC.
#include <algorithm>
#include <chrono>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tolvern/tolvern.h"

using namespace tolvern;
using namespace std::chrono_literals;

namespace {

constexpr int32_t kChat = 1001;  // message IDs of this demo's hosts: 1001 and up
constexpr int32_t kTable = 1002;

/// Runs this thread's event loop until `done()` holds; throws if `limit` passes first.
void RunUntil(const std::function<bool()>& done, const std::string& what,
              std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error(what);
    EventLoop::Current().RunOne(10ms);
  }
}

// Each line is flushed as it is told, so a reader of a pipe sees the story as it happens.
void Say(const std::string& who, const std::string& what) {
  std::cout << "  " << std::left << std::setw(8) << who << what << std::endl;
}

void Step(const std::string& title) {
  std::cout << '\n' << title << '\n';
}

/// Prints a data set as a table; the columns are those of its first row.
void PrintTable(const CDataSet& set) {
  if (set.CountRows() == 0) return;
  std::vector<std::string> names;
  for (const auto& column : *set.GetRow(1)) names.push_back(column->ColumnName());
  std::vector<std::size_t> widths;
  for (const auto& name : names) {
    std::size_t width = name.size();
    for (const auto& row : set) width = std::max(width, row->GetColumnValue(name).size());
    widths.push_back(width);
  }
  auto line = [&](const std::function<std::string(const std::string&)>& cell) {
    std::cout << "          ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      const bool last = i + 1 == names.size();
      std::cout << (i ? " | " : "") << std::left << std::setw(last ? 0 : int(widths[i]))
                << cell(names[i]);
    }
    std::cout << '\n';
  };
  line([](const std::string& name) { return name; });
  line([&](const std::string& name) {
    return std::string(widths[std::find(names.begin(), names.end(), name) - names.begin()], '-');
  });
  for (const auto& row : set)
    line([&](const std::string& name) { return row->GetColumnValue(name); });
}

std::shared_ptr<CDataRow> Row(const std::vector<std::pair<std::string, std::string>>& columns) {
  auto row = std::make_shared<CDataRow>();
  for (const auto& [name, value] : columns) row->AddColumn(name, value);
  return row;
}

/// A client host: its endpoint and what it has been sent.
struct Person {
  std::string name;
  std::shared_ptr<CClientSocket> socket = CClientSocket::Create();
  bool connected = false;
  int received = 0;
};

}  // namespace

int main() {
  try {
    // ---- The server's host ----
    auto server = CServerSocket::Create();
    std::map<std::string, std::string> names;  // client ID -> the person behind it
    int tables = 0;
    auto nameOf = [&](const std::string& id) { return names.count(id) ? names[id] : id; };

    server->SocketMSGReceive = [&](const std::shared_ptr<CMessage>& m) {
      if (m->DataSet()) {
        ++tables;
        Say("server", "received " + std::to_string(m->MessageID()) + " from " +
                          nameOf(m->FromClient()) + ": a data set of " +
                          std::to_string(m->DataSet()->CountRows()) + " rows");
        PrintTable(*m->DataSet());
      } else {
        Say("server", "received " + std::to_string(m->MessageID()) + " from " +
                          nameOf(m->FromClient()) + (m->Broadcast() ? " (broadcast)" : "") +
                          ": \"" + m->Message() + "\"" +
                          (m->Broadcast() ? ", relayed to the other clients" : ""));
      }
    };
    server->SocketRPCReceive = [&](const std::shared_ptr<CRPC>& call) {
      const auto params = call->ParamValues();
      std::string values;
      if (params)
        for (const auto& value : *params) values += (values.empty() ? "" : ", ") + value;
      const std::string from = nameOf(call->RPCSender());
      if (call->RPCID() != 7) {
        Say("server",
            "call " + std::to_string(call->RPCID()) + " from " + from + ": nobody answers it");
        return;
      }
      // Call 7: the returned text counts the parameters, the returned data set lists them.
      auto table = std::make_shared<CDataSet>();
      for (int32_t i = 1; params && i <= params->Count(); ++i)
        table->AddRow(Row({{"Position", std::to_string(i)}, {"Value", params->Item(i)}}));
      call->SetReturnString(std::to_string(params ? params->Count() : 0) + " values received");
      call->SetReturnDataSet(table);
      try {
        server->ReplyRPC(call);
        Say("server", "call 7 from " + from + " with " + values + ": replies");
      } catch (const Error& e) {
        // A value the reply cannot carry back (it would not read back): that call goes
        // unanswered, and the server carries on.
        Say("server", "call 7 from " + from + " not answered: " + e.Description());
      }
    };

    // Listen on 127.0.0.1 at a free port below 32768 (the endpoints take ports 1 to 32767).
    std::mt19937 random{std::random_device{}()};
    int port = 0;
    for (int attempt = 1; port == 0; ++attempt) {
      const int candidate = std::uniform_int_distribution<int>(20000, 32000)(random);
      try {
        server->Listen("127.0.0.1", candidate);
        port = candidate;
      } catch (const Error& e) {
        if (e.Number() != errc::kAddressInUse || attempt == 20) throw;
      }
    }
    // Raise what arrived every millisecond; the timer also fires while a client waits in RPC.
    Timer raising = EventLoop::Current().Every(1ms, [&] { server->RaiseMessages(); });

    std::cout << "Tolvern demo: one server and three clients in this process, on 127.0.0.1:" << port
              << '\n';
    Step("1. Three clients connect");
    Say("server", "listening on " + server->GetServerAddress() + ":" + server->GetServerPort());
    std::vector<std::unique_ptr<Person>> people;
    for (const char* name : {"alice", "bob", "carol"}) {
      people.push_back(std::make_unique<Person>());
      Person& p = *people.back();
      p.name = name;
      p.socket->SocketConnect = [&p](int16_t code, const std::string& error) {
        if (code != 0) throw std::runtime_error(p.name + " could not connect: " + error);
        p.connected = true;
      };
      p.socket->SocketMSGReceive = [&p](const std::shared_ptr<CMessage>& m) {
        ++p.received;
        Say(p.name, "received " + std::to_string(m->MessageID()) +
                        (m->Broadcast() ? " (broadcast)" : "") + " from the server: \"" +
                        m->Message() + "\"");
      };
      p.socket->Connect("127.0.0.1", port);
      // Connected, and registered at the server under the client's own ID.
      RunUntil(
          [&] { return p.connected && server->GetAllClients().Contains(p.socket->GetClientID()); },
          p.name + " connects and is registered under its client ID");
      names[p.socket->GetClientID()] = p.name;
      Say(p.name, "connected as " + p.socket->GetClientID() + " to " + p.socket->GetServerID() +
                      "; the server registered it under that ID");
    }
    Person& alice = *people[0];
    Person& bob = *people[1];
    Person& carol = *people[2];

    Step("2. A broadcast chat: alice writes to everyone, the server relays it");
    const std::string chat = "hello everyone, the coffee is ready";
    CMessage frame;
    frame.MessageID(kChat);
    frame.Broadcast(true);
    frame.Message(chat);
    Say("alice",
        "sends " + std::to_string(kChat) + " as a broadcast; on the wire: " + frame.CreateStream());
    alice.socket->SendMessage(kChat, chat, /*bBroadcast=*/true);
    RunUntil([&] { return bob.received >= 1 && carol.received >= 1; }, "the chat is relayed");

    Step("3. A data set: bob sends a table to the server");
    auto cities = std::make_shared<CDataSet>();
    cities->AddRow(Row({{"City", "Oslo"}, {"Country", "Norway"}, {"Population", "709000"}}));
    cities->AddRow(Row({{"City", "Bergen"}, {"Country", "Norway"}, {"Population", "291000"}}));
    cities->AddRow(Row({{"City", "Aarhus"}, {"Country", "Denmark"}, {"Population", "285000"}}));
    Say("bob", "sends " + std::to_string(kTable) + ", a data set of 3 rows");
    bob.socket->SendMessageObject(kTable, cities);
    RunUntil([&] { return tables >= 1; }, "the data set arrives");

    Step("4. Call 7 with the values a and 12");
    Say("carol", "calls 7 with a and 12, time limit 10 s, and waits");
    std::shared_ptr<CDataSet> returned;
    const std::string text = carol.socket->RPC(7, 10, returned, "a", 12);
    Say("carol", "got the returned text \"" + text + "\" and the returned data set:");
    if (returned) PrintTable(*returned);

    Step("5. A call nobody answers ends with its time-out error");
    Say("alice", "calls 99, time limit 1 s, and waits");
    try {
      alice.socket->RPC(99, 1, returned);
      throw std::runtime_error("call 99 was answered");
    } catch (const Error& e) {
      Say("alice", "error " + std::to_string(e.Number()) + " from " + e.Source() + ":");
      Say("", e.Description());
    }

    Step("6. bob closes his connection; the server sweeps it");
    const std::string bobId = bob.socket->GetClientID();
    bob.socket->CloseSocket();
    Say("bob", "closed");
    // The connection stays registered, no longer connected, until it is swept.
    const std::shared_ptr<CClient> bobAtServer = server->GetAllClients().Item(bobId);
    RunUntil([&] { return bobAtServer->GetSocketState() != socket_state::kConnected; },
             "the server sees bob's connection close");
    const int32_t swept = server->ClearStaleClientSockets();
    Say("server", "swept " + std::to_string(swept) + " closed connection (" + nameOf(bobId) +
                      "); " + std::to_string(server->GetAllClients().Count()) + " clients remain");

    raising.Stop();
    server->CloseServerSocket();
    std::cout << "\nDone: every step went as shown.\n";
    return 0;
  } catch (const Error& e) {
    std::cerr << "demo failed: error " << e.Number() << ": " << e.Description() << '\n';
  } catch (const std::exception& e) {
    std::cerr << "demo failed: " << e.what() << '\n';
  }
  return 1;
}
