// Every public header in one more translation unit (a definition missing `inline` fails to
// link), and the record interface used exactly as the host-facing examples write it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tolvern/collection.h"
#include "tolvern/datasets.h"
#include "tolvern/error.h"
#include "tolvern/message.h"
#include "tolvern/rpc.h"
#include "tolvern/tolvern.h"
#include "tolvern/value.h"
#include "tolvern/version.h"

using namespace tolvern;

// clang-format off
TEST(PublicHeaders, RecordInterfaceAsWritten) {
  auto col = std::make_shared<CDataColumn>();   col->ColumnName("City");  col->ColumnValue();
  auto row = std::make_shared<CDataRow>();
  std::shared_ptr<CDataColumn> c = row->AddColumn("Name", "Alice");      // nullptr on a duplicate name
  row->GetColumn(1); row->GetColumn("name"); row->CountColumns(); row->RemoveColumn(1);
  row->GetColumnValue("City");                                           // "" when missing, never throws
  for (const auto& column : *row) { (void)column; }
  auto ds = std::make_shared<CDataSet>();
  ds->AddRow(row); ds->GetRow(1); ds->CountRows(); ds->RemoveRow(1);
  ds->GetRowByColumn("City", "Oslo");                                    // nullptr when none
  std::string s = ds->CreateDataSetStream();  bool ok = ds->ParseDataSetStream(s);
  for (const auto& r : *ds) { (void)r; }

  auto rpc = std::make_shared<CRPC>();
  rpc->SetRPCID(7); rpc->SetParamValues(ValueList{"a", 12, 2.5}); rpc->SetReturnString("done");
  rpc->SetReturnDataSet(ds); rpc->RPCSender("10.0.0.7:1043");
  rpc->RPCID(); rpc->GUID(); std::shared_ptr<Collection<std::string>> params = rpc->ParamValues();
  rpc->ReturnDataSet(); rpc->ReturnString(); std::string text = rpc->CreateRPCStream(); rpc->ParseRPCStream(text);

  auto msg = std::make_shared<CMessage>();
  msg->MessageID(1001); msg->Broadcast(true); msg->Message("hello"); msg->FromClient("x");
  std::string frame = msg->CreateStream(); msg->ParseStream(frame); msg->DataSet(); msg->RPC();

  // clang-format on
  EXPECT_NE(c, nullptr);
  EXPECT_FALSE(ok);  // the set was emptied again, so its stream is empty
  EXPECT_EQ(params->Count(), 3);
  EXPECT_EQ(frame, "<!010011hello!>");
  EXPECT_EQ(msg->FromClient(), "");  // reset by the parse
}

// The library a program runs with reports the version its headers state (the build keeps the
// header in step with the project's version).
TEST(PublicHeaders, VersionOfTheLibrary) {
  EXPECT_EQ(Version(), std::to_string(TOLVERN_VERSION_MAJOR) + "." +
                           std::to_string(TOLVERN_VERSION_MINOR) + "." +
                           std::to_string(TOLVERN_VERSION_PATCH));
}
