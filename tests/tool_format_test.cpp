// What the `tolvern` tool makes of what it reads and receives, in process: its CSV reader, the
// text escaping and the malformed-message check of its output, its JSON.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "csv.h"
#include "json.h"
#include "records.h"
#include "support/frame_peer.h"
#include "support/tool_runs.h"
#include "tool.h"

using namespace tolvern;
using namespace tolvern::test;
using namespace std::chrono_literals;

// ---- The CSV reader --------------------------------------------------------------------------

TEST(ToolCsv, SplitsRecordsAndFieldsAsQuoted) {
  struct Case {
    const char* text;
    std::vector<Lines> records;
  };
  const Case cases[] = {
      {"a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"a,b\r\n1,2", {{"a", "b"}, {"1", "2"}}},  // CRLF, no final break
      {"\xEF\xBB\xBF"
       "a\n\n1\n",
       {{"a"}, {"1"}}},                                           // BOM, empty line
      {"a,b,c\n,,\n", {{"a", "b", "c"}, {"", "", ""}}},           // empty fields
      {"\"x,y\",\"say \"\"hi\"\"\"\n", {{"x,y", "say \"hi\""}}},  // commas, quotes
      {"\"two\nlines\",\"\"\n", {{"two\nlines", ""}}},            // a break, empty quoted
      {"5\" disk,b\n", {{"5\" disk", "b"}}},                      // a quote mid-field
      {" a , b \n", {{" a ", " b "}}},                            // spaces are kept
  };
  for (const Case& c : cases) {
    std::vector<Lines> got;
    for (const auto& record : tool::ParseCsv(c.text)) got.push_back(record.fields);
    EXPECT_EQ(got, c.records) << c.text;
  }
  const auto records = tool::ParseCsv("h\n\"1\n2\"\n3\n");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].line, 4);  // lines are counted inside quoted fields too
}

TEST(ToolCsv, RefusesWhatWouldNotTravelNamingTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "empty"},
      {"Name,City\n", "no rows"},
      {"Name,\"City\nAlice,Oslo\n", "line 1: a quoted field has no closing quote"},
      {"Name,City\n\"Alice\"x,Oslo\n", "line 2: text after the closing quote"},
      {"Name,City\nAlice\n", "line 2: 1 fields, but the header names 2 columns"},
      {"Name,,City\nA,B,C\n", "column 2 of the header has no name"},
      {"Name,NAME\nA,B\n", "\"NAME\" appears twice"},
      {"Name,City\nAlice,O\\C;\\slo\n", "line 2: Invalid procedure call or argument"},
      {"Name,City\nAlice,Oslo\nBob,Os!>lo\n", "line 3: a value or column name holds the frame end"},
  };
  for (const Case& c : cases) {
    try {
      tool::DataSetFromCsv(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const tool::InputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  const auto set = tool::DataSetFromCsv("Name,City\nAlice,Oslo\nBob,\n");
  ASSERT_EQ(set->CountRows(), 2);
  EXPECT_EQ(set->GetRow(2)->GetColumnValue("Name"), "Bob");
  EXPECT_EQ(set->GetRow(2)->CountColumns(), 2);
  // A row too short for the reader's minimum on its own travels too (written with one more
  // column terminator).
  const auto shortRow = tool::DataSetFromCsv("A\n1\n");
  ASSERT_EQ(shortRow->CountRows(), 1);
  CDataSet back;
  ASSERT_TRUE(back.ParseDataSetStream(shortRow->CreateDataSetStream()));
  ASSERT_EQ(back.CountRows(), 1);
  EXPECT_EQ(back.GetRow(1)->GetColumnValue("A"), "1");
}

// ---- What text output shows of a received message ----------------------------------------

TEST(ToolText, EscapesWhatCouldStartALineOrReachTheTerminal) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain, text", "plain, text"},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"a\tb", "a\\tb"},
      {"C:\\dir", "C:\\\\dir"},  // a backslash doubled, so "\\n" cannot pass for a line break
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 as it is
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(tool::EscapeText(text), shown) << text;

  auto reason = [](const std::string& frame) {
    CMessage message;
    EXPECT_TRUE(message.ParseStream(frame)) << frame;
    return tool::MalformedReason(message);
  };
  CRPC call;
  call.SetRPCID(7);
  EXPECT_EQ(reason(Frame(1, call.CreateRPCStream())), "");
  EXPECT_EQ(reason(Frame(1001, "Name\\F;\\Alice\\C;\\\\R;\\")), "");
  EXPECT_EQ(reason(Frame(1001, "hello")), "");
  EXPECT_NE(reason(Frame(1, "hello")).find("no call record"), std::string::npos);
  EXPECT_NE(reason(Frame(1001, "not a data set at all\\R;\\")).find("ends like a data set"),
            std::string::npos);
  // Only a text of 13 characters or more is taken for a data set without rows.
  EXPECT_EQ(reason(Frame(1001, "12345678\\R;\\")), "");
  EXPECT_NE(reason(Frame(1001, "123456789\\R;\\")).find("ends like a data set"), std::string::npos);
  EXPECT_NE(reason("<!000050x!>").find("ID 5 is reserved"), std::string::npos);
  EXPECT_NE(reason("<!abcde0x!>").find("ID field reads 0"), std::string::npos);
}

// ---- JSON: UTF-8 strings, and the exact bytes of a text that is not UTF-8 --------------------

TEST(ToolJson, CarriesATextThatIsNotUtf8ExactlyInBase64) {
  const std::pair<const char*, const char*> encoded[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& [text, base64] : encoded) EXPECT_EQ(tool::Base64(text), base64) << text;

  struct Case {
    std::string text;
    std::string shown;  // the JSON string's text
    bool utf8;
  };
  const Case cases[] = {
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80", true},
      {"line\n\"q\"\x01", "line\n\"q\"\x01", true},
      {"caf\xe9!", "caf\xef\xbf\xbd!", false},                          // Latin-1
      {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd", false},                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},  // a surrogate
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd", false},                  // cut short
  };
  for (const Case& c : cases) {
    const std::optional<Json> json = Json::Parse(tool::JsonObject().Add("text", c.text).Text());
    ASSERT_TRUE(json) << c.text;
    EXPECT_EQ((*json)["text"].text, c.shown);
    EXPECT_EQ(json->Has("textBase64"), !c.utf8) << c.text;
    if (!c.utf8) {
      EXPECT_EQ((*json)["textBase64"].text, tool::Base64(c.text));
    }
  }

  // A list of texts gets the exact form of each when any is not UTF-8; a data set its stream.
  const std::optional<Json> params =
      Json::Parse(tool::JsonObject().Add("params", Lines{"a", "\xff"}).Text());
  ASSERT_TRUE(params);
  ASSERT_EQ((*params)["paramsBase64"].items.size(), 2u);
  EXPECT_EQ((*params)["paramsBase64"][0].text, "YQ==");
  EXPECT_EQ((*params)["paramsBase64"][1].text, "/w==");
  EXPECT_FALSE(
      Json::Parse(tool::JsonObject().Add("params", Lines{"a"}).Text())->Has("paramsBase64"));

  auto row = std::make_shared<CDataRow>();
  row->AddColumn("City", "S\xe3o Paulo");
  CDataSet set;
  set.AddRow(row);
  tool::JsonObject object;
  tool::AddDataSet(object, "dataset", set);
  const std::optional<Json> table = Json::Parse(object.Text());
  ASSERT_TRUE(table) << object.Text();
  EXPECT_EQ((*table)["dataset"][0]["City"].text, "S\xef\xbf\xbdo Paulo");
  EXPECT_EQ((*table)["datasetBase64"].text, tool::Base64(set.CreateDataSetStream()));
}
