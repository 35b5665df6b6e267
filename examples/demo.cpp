// Builds a data set, a remote procedure call and a message, and prints their frames: the text
// that travels between a client and a server endpoint.
#include <iostream>
#include <memory>

#include "tolvern/tolvern.h"

using namespace tolvern;

int main() {
  try {
    auto alice = std::make_shared<CDataRow>();
    alice->AddColumn("Name", "Alice");
    alice->AddColumn("City", "Oslo");
    auto bob = std::make_shared<CDataRow>();
    bob->AddColumn("Name", "Bob");
    bob->AddColumn("City", "");
    auto table = std::make_shared<CDataSet>();
    table->AddRow(alice);
    table->AddRow(bob);
    std::cout << "data set stream: " << table->CreateDataSetStream() << '\n';

    auto data = std::make_shared<CMessage>();
    data->MessageID(1002);
    data->Message(table->CreateDataSetStream());
    std::cout << "data set frame:  " << data->CreateStream() << '\n';

    // A call: number 7 with the values a and 12; its identity comes from the clock.
    auto call = std::make_shared<CRPC>();
    call->SetRPCID(7);
    call->SetParamValues(ValueList{"a", 12});
    auto request = std::make_shared<CMessage>();
    request->MessageID(1);
    request->Message(call->CreateRPCStream());
    std::cout << "call frame:      " << request->CreateStream() << '\n';

    auto hello = std::make_shared<CMessage>();
    hello->MessageID(1042);
    hello->Message("hello");
    std::cout << "message frame:   " << hello->CreateStream() << '\n';

    // What a receiver reads back from the call frame.
    CMessage received;
    if (received.ParseStream(request->CreateStream()) && received.RPC()) {
      auto params = received.RPC()->ParamValues();
      std::cout << "received call " << received.RPC()->RPCID() << " (" << received.RPC()->GUID()
                << ") with " << (params ? params->Count() : 0) << " parameters\n";
    }
    return 0;
  } catch (const Error& e) {
    std::cerr << "error " << e.Number() << ": " << e.Description() << '\n';
    return 1;
  }
}
