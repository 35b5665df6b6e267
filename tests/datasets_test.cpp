// Data sets: the row and set model, and the data set stream.
#include "tolvern/datasets.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/error_matchers.h"
#include "support/read_back.h"

using namespace tolvern;

namespace {

// A plain description of a set: rows of (name, value) pairs.
using Table = std::vector<std::vector<std::pair<std::string, std::string>>>;

// Checks rows and sets as objects first, then the text stream in both directions. MakeRow and
// MakeSet build real objects from a plain Table, and ToTable turns them back, so that whole sets
// compare with ==. CreateDataSetStream writes a set as text, and ParseDataSetStream appends what
// it reads to the set it is called on. The stream tests hold the two together: what the writer
// accepts must read back as the same table, and the rest must be refused. A column name repeated
// within a row fails the test here, since AddColumn then returns null.
std::shared_ptr<CDataRow> MakeRow(const std::vector<std::pair<std::string, std::string>>& columns) {
  auto row = std::make_shared<CDataRow>();
  for (const auto& [name, value] : columns) EXPECT_NE(row->AddColumn(name, value), nullptr);
  return row;
}

// Keeps the order of the table. An empty inner vector gives a row without columns.
std::shared_ptr<CDataSet> MakeSet(const Table& table) {
  auto set = std::make_shared<CDataSet>();
  for (const auto& columns : table) set->AddRow(MakeRow(columns));
  return set;
}

// Takes each column's current name, which can differ from the key it was added under. Every row
// must be present, since each is dereferenced.
Table ToTable(const CDataSet& set) {
  Table table;
  for (const auto& row : set) {
    // Added before the columns are read, so a row without columns still counts as an empty entry.
    table.emplace_back();
    for (const auto& column : *row)
      table.back().emplace_back(column->ColumnName(), column->ColumnValue());
  }
  return table;
}

const Table kExample = {{{"Name", "Alice"}, {"City", "Oslo"}}, {{"Name", "Bob"}, {"City", ""}}};
// Each separator is four characters: a backslash, a letter, a semicolon and a backslash. F ends a
// name, C a value and R a row. Bob's empty City puts an F and a C separator side by side.
const std::string kExampleStream =
    "Name\\F;\\Alice\\C;\\City\\F;\\Oslo\\C;\\\\R;\\Name\\F;\\Bob\\C;\\City\\F;\\\\C;\\\\R;\\";

}  // namespace

TEST(DataRow, AddColumnKeepsTheFirstOfOneNameWithoutError) {
  CDataRow row;
  auto first = row.AddColumn("Name", "x");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->ColumnName(), "Name");
  EXPECT_EQ(first->ColumnValue(), "x");
  // Names match without regard to case. The null return is the only sign that "y" was dropped, as
  // nothing is raised.
  EXPECT_EQ(row.AddColumn("NAME", "y"), nullptr);
  EXPECT_EQ(row.CountColumns(), 1);
  EXPECT_EQ(row.GetColumnValue("name"), "x");
  EXPECT_EQ(row.GetColumn(1), first);  // the row's own object, not a copy
}

TEST(DataRow, MissingColumnsGiveEmptyValueButGetColumnRaisesWithoutSuffix) {
  auto row = MakeRow({{"A", "1"}, {"B", "2"}});
  // GetColumnValue answers a missing name or position with empty text, so it cannot tell an absent
  // column from an empty one. GetColumn and RemoveColumn raise instead, with one error for an
  // unknown name and another for a position out of range.
  EXPECT_EQ(row->GetColumnValue("C"), "");
  EXPECT_EQ(row->GetColumnValue(3), "");
  EXPECT_EQ(row->GetColumnValue(0), "");
  EXPECT_TOLVERN_ERROR_TEXT(row->GetColumn("C"), errc::kInvalidCall,
                            "Invalid procedure call or argument");
  EXPECT_TOLVERN_ERROR_TEXT(row->GetColumn(3), errc::kSubscriptOutOfRange,
                            "Subscript out of range");
  EXPECT_TOLVERN_ERROR(row->RemoveColumn("C"), errc::kInvalidCall);
  EXPECT_TOLVERN_ERROR(row->RemoveColumn(0), errc::kSubscriptOutOfRange);
  // A text is always a name, also when it reads as a number.
  EXPECT_TOLVERN_ERROR(row->GetColumn("1"), errc::kInvalidCall);
}

TEST(DataRow, RemoveColumnShiftsAndFreesTheName) {
  auto row = MakeRow({{"A", "1"}, {"B", "2"}, {"C", "3"}});
  row->RemoveColumn(1);
  EXPECT_EQ(row->GetColumn(1)->ColumnName(), "B");
  // The freed name goes to the end, not to its old place: B, C becomes B, C, A, so "again" is at
  // position 3.
  ASSERT_NE(row->AddColumn("A", "again"), nullptr);
  EXPECT_EQ(row->GetColumn(3)->ColumnValue(), "again");
  row->RemoveColumn("b");
  EXPECT_EQ(row->CountColumns(), 2);
  std::vector<std::string> names;
  for (const auto& column : *row) names.push_back(column->ColumnName());
  EXPECT_EQ(names, (std::vector<std::string>{"C", "A"}));
}

TEST(DataRow, KeyIsFixedWhenTheColumnIsAdded) {
  auto row = MakeRow({{"A", "12345"}});
  // Renaming changes what is written but not how the column is found: the lookup still wants "A",
  // while the stream says "B".
  row->GetColumn("A")->ColumnName("B");
  EXPECT_NO_THROW(row->GetColumn("A"));
  EXPECT_TOLVERN_ERROR(row->GetColumn("B"), errc::kInvalidCall);
  CDataSet set;
  set.AddRow(row);
  // The value has five characters so that the row reaches 1 + 4 + 5 + 4 = 14. A row under 13 would
  // get a second column terminator and not match this text.
  EXPECT_EQ(set.CreateDataSetStream(), "B\\F;\\12345\\C;\\\\R;\\");
}

TEST(DataSet, RowsAreSharedAndReachedByPositionOnly) {
  CDataSet set;
  auto row = MakeRow({{"A", "1"}});
  set.AddRow(row);
  // One row may stand in a set twice. Both positions hold the same object, so the change made
  // through `row` below shows at position 2.
  set.AddRow(row);
  EXPECT_EQ(set.CountRows(), 2);
  row->GetColumn(1)->ColumnValue("changed");
  EXPECT_EQ(set.GetRow(2)->GetColumnValue("A"), "changed");
  EXPECT_EQ(set.GetRow(1), row);
  EXPECT_TOLVERN_ERROR_TEXT(set.GetRow("x"), errc::kInvalidCall,
                            "Invalid procedure call or argument");
  EXPECT_TOLVERN_ERROR_TEXT(set.GetRow(0), errc::kSubscriptOutOfRange, "Subscript out of range");
  EXPECT_TOLVERN_ERROR(set.RemoveRow("1"), errc::kInvalidCall);
  set.RemoveRow(1);
  EXPECT_EQ(set.CountRows(), 1);
  // Two owners are left: the local `row` and the set's remaining position.
  EXPECT_EQ(row.use_count(), 2);  // the removed reference is gone, the other stays
}

TEST(DataSet, GetRowByColumn) {
  auto oslo1 = MakeRow({{"City", "Oslo"}, {"N", "1"}});
  auto oslo2 = MakeRow({{"City", "Oslo"}, {"N", "2"}});
  auto noCity = MakeRow({{"Name", "x"}});
  auto bergen = MakeRow({{"City", "Bergen"}});

  struct Case {
    const char* what;
    std::vector<std::shared_ptr<CDataRow>> rows;
    std::string name, value;
    std::shared_ptr<CDataRow> expected;
  };
  // The expected row is compared by pointer, so a different row with equal contents would not
  // pass. N tells the two Oslo rows apart for a reader, not for the search.
  const Case cases[] = {
      {"empty set", {}, "City", "Oslo", nullptr},
      {"first of two matches", {bergen, oslo1, oslo2}, "City", "Oslo", oslo1},
      {"name without regard to case", {oslo1, oslo2}, "CITY", "Oslo", oslo1},
      {"value with regard to case", {oslo1, oslo2}, "City", "oslo", nullptr},
      {"a row without the column is passed over", {noCity, oslo2}, "City", "Oslo", oslo2},
      {"an absent row is passed over", {nullptr, oslo2}, "City", "Oslo", oslo2},
      {"a column only a later row has", {noCity, bergen}, "Name", "x", noCity},
      {"no match", {noCity, bergen}, "City", "Oslo", nullptr},
  };
  for (const auto& c : cases) {
    CDataSet set;
    for (const auto& row : c.rows) set.AddRow(row);
    EXPECT_EQ(set.GetRowByColumn(c.name, c.value), c.expected) << c.what;
  }
}

TEST(DataSetStream, ExampleWritesSixtyEightCharactersAndReadsBack) {
  auto set = MakeSet(kExample);
  const std::string stream = set->CreateDataSetStream();
  EXPECT_EQ(stream, kExampleStream);
  // The first row takes 17 for Name, 16 for City and 4 for its end, 37 in all; the second takes 15
  // + 12 + 4 = 31.
  EXPECT_EQ(stream.size(), 68u);

  CDataSet back;
  ASSERT_TRUE(back.ParseDataSetStream(stream));
  EXPECT_EQ(ToTable(back), kExample);
  EXPECT_EQ(back.GetRow(2)->GetColumn("City")->ColumnValue(), "");
  // Reading only appends: the same stream twice doubles the rows.
  ASSERT_TRUE(back.ParseDataSetStream(stream));
  EXPECT_EQ(back.CountRows(), 4);
}

TEST(DataSetStream, SetsWithoutColumnsWriteEmptyText) {
  CDataSet empty;
  EXPECT_EQ(empty.CreateDataSetStream(), "");
  CDataSet columnless;
  columnless.AddRow(std::make_shared<CDataRow>());
  EXPECT_EQ(columnless.CreateDataSetStream(), "");
  auto mixed = MakeSet(kExample);
  mixed->AddRow(std::make_shared<CDataRow>());
  // A row without columns leaves no trace in the text, so this set of three rows would read back
  // as two.
  EXPECT_EQ(mixed->CreateDataSetStream(), kExampleStream);
  EXPECT_FALSE(empty.ParseDataSetStream(""));
  EXPECT_EQ(empty.CountRows(), 0);
}

TEST(DataSetStream, AbsentRowRaisesWithSuffix) {
  CDataSet set;
  set.AddRow(MakeRow({{"A", "1"}}));
  // An absent row is accepted and counted here. The error comes only when the set is written.
  set.AddRow(nullptr);
  EXPECT_EQ(set.CountRows(), 2);
  EXPECT_TOLVERN_ERROR_TEXT(set.CreateDataSetStream(), errc::kObjectNotSet,
                            "Object variable or With block variable not set - "
                            "Tolvern.DLL->CDataSet.CreateDataSetStream()");
}

// How the reader takes text that the writer does not produce.
TEST(DataSetStream, ReaderCases) {
  // `result` and `rows` are independent: a stream can be accepted and still yield no row, when its
  // row pieces are too short or hold no usable column.
  struct Case {
    const char* what;
    std::string stream;
    bool result;
    Table rows;
  };
  // Four characters each, which is what the lengths named in the cases count. "ID" + F + "7" + C +
  // R is 2 + 4 + 1 + 4 + 4 = 15, and 11 without its row end.
  const std::string F = "\\F;\\", C = "\\C;\\", R = "\\R;\\";
  const Case cases[] = {
      {"row ID = 7: 15 characters, row piece of 11", "ID" + F + "7" + C + R, true, {}},
      {"13 characters, row piece of 9", "x" + F + C + R, true, {}},
      {"space appended", kExampleStream + " ", false, {}},
      {"space in front names the first column with it",
       " " + kExampleStream,
       true,
       {{{" Name", "Alice"}, {"City", "Oslo"}}, {{"Name", "Bob"}, {"City", ""}}}},
      {"small r", kExampleStream.substr(0, 66) + "r;\\", false, {}},
      {"shorter than 13 after trimming", "  x" + F + R, false, {}},
      {"column piece without or with two field separators is skipped",
       "A" + F + "1" + C + "B2" + C + "D" + F + "3" + F + "4" + C + "E" + F + "5" + C + R,
       true,
       {{{"A", "1"}, {"E", "5"}}}},
      {"blank name skipped, empty value read",
       "   " + F + "x" + C + "Long" + F + C + "Z" + F + "" + C + R,
       true,
       {{{"Long", ""}, {"Z", ""}}}},
      {"text after the last column terminator is ignored",
       "A" + F + "1" + C + "B" + F + "2" + R + "Q" + F + "1" + C + "Q" + F + "2" + C + R,
       true,
       {{{"A", "1"}}, {{"Q", "1"}}}},
      {"row piece without column terminator yields no row",
       "ABCDEFGHIJKL" + F + "1" + R + "Name" + F + "Bob" + C + R,
       true,
       {{{"Name", "Bob"}}}},
      {"Id and ID in one row: the first is read",
       "Id" + F + "1" + C + "ID" + F + "2" + C + R,
       true,
       {{{"Id", "1"}}}},
      {"a value holding the column terminator is cut there",
       "A" + F + "x" + C + "B" + F + "y" + C + R,
       true,
       {{{"A", "x"}, {"B", "y"}}}},
      {"a value holding the field separator loses its column",
       "A" + F + "x" + F + "y" + C + "Name" + F + "z" + C + R,
       true,
       {{{"Name", "z"}}}},
      {"a value holding the row terminator cuts its row in two",
       "Aaaa" + F + "1111" + C + "B" + F + "x" + R + "y" + C + "Cccc" + F + "3333" + C + R,
       true,
       {{{"Aaaa", "1111"}}, {{"Cccc", "3333"}}}},
  };
  for (const auto& c : cases) {
    // Starting with a row already in place shows that reading appends, and that a refused stream
    // leaves the set as it was.
    auto set = MakeSet({{{"Existing", "row"}}});
    EXPECT_EQ(set->ParseDataSetStream(c.stream), c.result) << c.what;
    Table expected = {{{"Existing", "row"}}};
    expected.insert(expected.end(), c.rows.begin(), c.rows.end());
    EXPECT_EQ(ToTable(*set), expected) << c.what;
  }
}

// Names and values that would read back as different pieces are refused, naming the separator
// whose cut they would move; values that only look suspicious are written and read back.
TEST(DataSetStream, WriterRefusesWhatWouldNotReadBack) {
  struct Case {
    const char* what;
    Table table;
    const char* separator;  // nullptr: written and read back unchanged
  };
  const Case cases[] = {
      {"value holding \\C;\\", {{{"A", "x\\C;\\y"}, {"Bb", "1234"}}}, "\\C;\\"},
      {"value holding \\F;\\", {{{"A", "x\\F;\\y"}, {"Bb", "1234"}}}, "\\F;\\"},
      {"name holding \\F;\\", {{{"A\\F;\\B", "xyz"}, {"Bb", "1234"}}}, "\\F;\\"},
      {"value holding \\R;\\", {{{"A", "x\\R;\\y"}, {"Bb", "1234"}}}, "\\R;\\"},
      {"name ending in \\R; completes it with the field separator",
       {{{"A\\R;", "xyz"}, {"Bb", "1234"}}},
       "\\R;\\"},
      {"value R; completes it between the separators",
       {{{"Aaaa", "R;"}, {"Bb", "1234"}}},
       "\\R;\\"},
      {"value starting R;\\", {{{"Aaaa", "R;\\x"}, {"Bb", "1234"}}}, "\\R;\\"},
      {"name ending in \\C; completes it", {{{"A\\C;", "xyz"}, {"Bb", "1234"}}}, "\\C;\\"},
      {"name ending in \\F; moves the field cut", {{{"A\\F;", "xyz"}, {"Bb", "1234"}}}, "\\F;\\"},
      {"second name starting R;\\ completes it with the column terminator",
       {{{"Aaaa", "1234"}, {"R;\\b", "1"}}},
       "\\R;\\"},
      {"first name starting R;\\ reads back", {{{"R;\\b", "1234"}}}, nullptr},
      {"first name of a later row starting R;\\ reads back",
       {{{"Aaaa", "1234"}}, {{"R;\\b", "1234"}}},
       nullptr},
      {"value ending in \\F; reads back", {{{"Aaaa", "x\\F;"}}}, nullptr},
      {"value starting F;\\ reads back", {{{"Aaaa", "F;\\x"}}}, nullptr},
      {"backslashes and semicolons alone read back", {{{"A\\;", "\\\\;;\\R"}}}, nullptr},
  };
  for (const auto& c : cases) {
    auto set = MakeSet(c.table);
    if (!c.separator) {
      // Declared outside the macro, whose block would otherwise end its life before the text is
      // parsed.
      std::string stream;
      ASSERT_NO_THROW(stream = set->CreateDataSetStream()) << c.what;
      CDataSet back;
      EXPECT_TRUE(back.ParseDataSetStream(stream)) << c.what;
      EXPECT_EQ(ToTable(back), c.table) << c.what;
      continue;
    }
    try {
      set->CreateDataSetStream();
      // Reached only if nothing was thrown. It records the failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << "not refused: " << c.what;
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), errc::kInvalidCall) << c.what;
      EXPECT_EQ(e.Source(), "Tolvern") << c.what;
      EXPECT_EQ(e.Description(),
                std::string("Invalid procedure call or argument: a column name or value would not "
                            "read back: it contains or completes the separator \"") +
                    c.separator + "\" - Tolvern.DLL->CDataSet.CreateDataSetStream()")
          << c.what;
    }
  }
}

// A row the reader would skip (under 13 characters once trimmed) is written with one more column
// terminator, so that it reads back; a row of 13 or more is written exactly as before. A column
// whose name is blank has no form that reads back and is still refused.
TEST(DataSetStream, ShortRowsAreWrittenSoThatTheyReadBack) {
  const std::string F = "\\F;\\", C = "\\C;\\", R = "\\R;\\";
  struct Case {
    const char* what;
    Table table;
    std::string stream;
  };
  // One extra terminator is always enough: the shortest row with a usable name has 1 + 4 + 0 + 4 =
  // 9 characters, and four more make 13. The reader finds no field separator in the empty piece
  // this creates and skips it, so no column is added. Leading spaces do not count: "   a" with "7"
  // is 13 characters long but 10 trimmed, so it is extended too.
  const Case cases[] = {
      {"ID = 7, 11 characters", {{{"ID", "7"}}}, "ID" + F + "7" + C + C + R},
      {"the shortest row, 9 characters", {{{"x", ""}}}, "x" + F + C + C + R},
      {"12 characters", {{{"IDx", "7"}}}, "IDx" + F + "7" + C + C + R},
      {"13 characters, as before", {{{"IDx", "78"}}}, "IDx" + F + "78" + C + R},
      {"13 characters with leading spaces, 10 trimmed",
       {{{"   a", "7"}}},
       "   a" + F + "7" + C + C + R},
      {"two short columns make 18, as before",
       {{{"A", "1"}, {"B", "2"}}},
       "A" + F + "1" + C + "B" + F + "2" + C + R},
      {"a short row among long ones",
       {{{"Name", "Alice"}}, {{"A", "1"}}, {{"Name", "Bob"}}},
       "Name" + F + "Alice" + C + R + "A" + F + "1" + C + C + R + "Name" + F + "Bob" + C + R},
  };
  for (const auto& c : cases) {
    const std::string stream = MakeSet(c.table)->CreateDataSetStream();
    EXPECT_EQ(stream, c.stream) << c.what;
    CDataSet back;
    EXPECT_TRUE(back.ParseDataSetStream(stream)) << c.what;
    EXPECT_EQ(ToTable(back), c.table) << c.what;
  }

  // A set read from a peer holding a short row can be sent on: the row arrives.
  CDataSet received;
  ASSERT_TRUE(
      received.ParseDataSetStream("Name" + F + "Alice" + C + R + "A" + F + "1" + C + C + R));
  EXPECT_EQ(ToTable(received), (Table{{{"Name", "Alice"}}, {{"A", "1"}}}));
  // The extra terminator is not kept as a column, so the second writing adds it afresh instead of
  // piling up another one.
  CDataSet forwarded;
  ASSERT_TRUE(forwarded.ParseDataSetStream(received.CreateDataSetStream()));
  EXPECT_EQ(ToTable(forwarded), ToTable(received));

  // The row is long enough, so length is not the reason. The reader skips blank names, and an
  // added terminator would not change that. The message names no separator, since none is
  // involved.
  EXPECT_TOLVERN_ERROR_TEXT(MakeSet({{{"Name", "Alice"}, {"  ", "x"}}})->CreateDataSetStream(),
                            errc::kInvalidCall,
                            "Invalid procedure call or argument: a column name would not read "
                            "back: it is blank - Tolvern.DLL->CDataSet.CreateDataSetStream()");
}

// The writer refuses exactly the tables whose plain text would read back differently: random
// names and values over the separators' characters either round-trip or are refused, and are
// refused only when the text joined without checks reads back as something else.
TEST(DataSetStream, WriterRefusesExactlyWhatWouldNotReadBack) {
  // The fixed seed repeats the same tables on every run with a given standard library. The
  // distributions may give other values with another library.
  std::mt19937 random(20240611);
  auto piece = [&](int most) { return RandomText(random, "\\FCR;x", most); };
  ReadBackTally tally;
  for (int round = 0; round < 3000; ++round) {
    Table table;
    std::string plain;
    int index = 0;
    for (int r = std::uniform_int_distribution<int>(1, 3)(random); r > 0; --r) {
      table.emplace_back();
      // Half the rows have a column that keeps them at 13 characters or more; in the others a
      // short row is written with one more column terminator.
      const bool longRow = std::uniform_int_distribution<int>(0, 1)(random) == 1;
      if (longRow) table.back().emplace_back("id", "0123");
      for (int k = std::uniform_int_distribution<int>(longRow ? 0 : 1, 2)(random); k > 0; --k)
        // '#' and a number keep names distinct and never blank.
        table.back().emplace_back(piece(4) + "#" + std::to_string(index++) + "#" + piece(4),
                                  piece(6));
      // The text is joined here without the writer, so that it can serve as an independent measure
      // of what the writer should accept.
      std::string row;
      for (const auto& [name, value] : table.back()) row += name + "\\F;\\" + value + "\\C;\\";
      if (row.size() < 13) row += "\\C;\\";  // (no spaces to trim: the alphabet has none)
      plain += row + "\\R;\\";
    }
    CDataSet naive;
    // Both parts are needed: the reader may accept a text and still cut it into a different table.
    const bool readsBack = naive.ParseDataSetStream(plain) && ToTable(naive) == table;
    auto set = MakeSet(table);
    ExpectWrittenExactlyWhenReadsBack([&] { return set->CreateDataSetStream(); }, plain, readsBack,
                                      tally);
  }
  EXPECT_GT(tally.refused, 100);  // the generator meets both outcomes
  EXPECT_GT(tally.written, 100);
}

TEST(DataSetStream, LargeSetRoundTrips) {
  CDataSet set;
  for (int i = 0; i < 10000; ++i) {
    auto row = std::make_shared<CDataRow>();
    row->AddColumn("Id", std::to_string(i));
    row->AddColumn("Name", "name " + std::to_string(i * 7));
    // c0 is empty and c9 has nine characters, so with Id and Name each row has twelve columns of
    // differing lengths.
    for (int k = 0; k < 10; ++k) row->AddColumn("c" + std::to_string(k), std::string(k, 'v'));
    set.AddRow(row);
  }
  const std::string stream = set.CreateDataSetStream();
  CDataSet back;
  ASSERT_TRUE(back.ParseDataSetStream(stream));
  // Checked before the tables are compared, so that a lost row stops the test with a short message
  // rather than a huge printout.
  ASSERT_EQ(back.CountRows(), 10000);
  EXPECT_EQ(ToTable(back), ToTable(set));
  // Id 9999 is in the last row, so the search has to pass all the others, and "ID" finds the
  // column added as "Id".
  EXPECT_EQ(back.GetRowByColumn("ID", "9999")->GetColumnValue("c9"), "vvvvvvvvv");
}
