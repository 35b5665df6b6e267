// The RPC record, its streams, the call identity's clock text and GetNumericText.
#include "tolvern/rpc.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/numeric_text.h"
#include "rpc/collection_stream.h"
#include "rpc/rpc_clock.h"
#include "support/error_matchers.h"
#include "support/read_back.h"

using namespace tolvern;

namespace {

// This is the parameter separator wrapped in braces, so a stream can come to hold it without any
// single value holding it: "x{", then "\,\", then "}y" makes "x{\,\}y".
const std::string S = "{\\,\\}";  // field separator
const std::string P = "\\,\\";    // parameter separator

// Flattens the list to a vector for comparing. An absent list and an empty one both give an empty
// vector, so tests that must tell them apart look at ParamValues() itself.
std::vector<std::string> Params(const CRPC& rpc) {
  std::vector<std::string> texts;
  if (auto list = rpc.ParamValues())
    for (const auto& text : *list) texts.push_back(text);
  return texts;
}

// A failed parse is reported with the stream's text but does not stop the test, because ASSERT
// macros cannot be used in a function that returns a value. The record is returned either way.
std::shared_ptr<CRPC> Parsed(const std::string& stream) {
  auto rpc = std::make_shared<CRPC>();
  EXPECT_TRUE(rpc->ParseRPCStream(stream)) << stream;
  return rpc;
}

}  // namespace

TEST(RpcClock, DigitsOfTheClock) {
  struct Case {
    float seconds;
    const char* digits;
  };
  // The digits are those of the number with at most seven significant digits and its point
  // dropped: 12345.678 becomes 12345.68 and then "1234568", while 1e-5 is written out as 0.00001
  // and gives "000001". 12345678 rounds to 1234568 and is filled with a zero. 59.999999f is
  // already 60 as a float.
  const Case cases[] = {
      {45296.52f, "4529652"},
      {100.0f, "100"},
      {0.0f, "0"},
      {0.5f, "05"},
      {1.25f, "125"},
      {86399.99f, "8639999"},
      {12345.678f, "1234568"},
      {59.999999f, "60"},
      {1e-5f, "000001"},
      {1234567.0f, "1234567"},
      {12345678.0f, "12345680"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detail::FormatClockDigits(c.seconds), c.digits) << c.seconds;
}

TEST(RpcClock, OverrideIsPerThreadAndRestored) {
  {
    detail::ScopedClockOverride clock(100.0f);
    EXPECT_EQ(detail::SecondsSinceMidnight(), 100.0f);
    {
      // Overrides nest: when the inner one ends, the outer value of 100 must come back, not the
      // real clock.
      detail::ScopedClockOverride inner(5.0f);
      EXPECT_EQ(detail::SecondsSinceMidnight(), 5.0f);
    }
    EXPECT_EQ(detail::SecondsSinceMidnight(), 100.0f);
  }
  // Both overrides are gone, so this reads the real clock. The upper bound lies above 86400
  // because a time just before midnight, such as 86399.999, rounds to 86400 as a float.
  const float now = detail::SecondsSinceMidnight();
  EXPECT_GE(now, 0.0f);
  EXPECT_LT(now, 86401.0f);
}

TEST(Rpc, SetRPCIDStartsARequest) {
  CRPC rpc;
  // Fills the record with leftovers of an earlier call. SetRPCID must clear the parameters, the
  // data set and the return string, but keep the sender.
  rpc.RPCSender("10.0.0.7:1043");
  rpc.SetParamValues(ValueList{"old"});
  rpc.SetReturnString("old");
  rpc.SetReturnDataSet(std::make_shared<CDataSet>());
  {
    detail::ScopedClockOverride clock(45296.52f);
    rpc.SetRPCID(7);
  }
  EXPECT_EQ(rpc.RPCID(), 7);
  // The GUID is the clock's digits followed directly by the call number: "4529652" and "7". A
  // negative number keeps its sign, which is why 100 and -5 give "100-5" below.
  EXPECT_EQ(rpc.GUID(), "45296527");
  EXPECT_EQ(rpc.ParamValues(), nullptr);
  EXPECT_EQ(rpc.ReturnDataSet(), nullptr);
  EXPECT_EQ(rpc.ReturnString(), "");
  EXPECT_EQ(rpc.RPCSender(), "10.0.0.7:1043");

  detail::ScopedClockOverride clock(100.0f);
  rpc.SetRPCID(12);
  EXPECT_EQ(rpc.GUID(), "10012");
  rpc.SetRPCID(-5);
  EXPECT_EQ(rpc.GUID(), "100-5");
}

TEST(Rpc, SetParamValuesAppendsTexts) {
  CRPC rpc;
  rpc.SetParamValues(ValueList{"a", 1, 2.5});
  EXPECT_EQ(Params(rpc), (std::vector<std::string>{"a", "1", "2.5"}));
  rpc.SetParamValues(ValueList{"x"});
  EXPECT_EQ(Params(rpc), (std::vector<std::string>{"a", "1", "2.5", "x"}));
  // Four texts are in the list already, so these two become items 5 and 6, counted from 1. A
  // boolean is stored as the word "True".
  rpc.SetParamValues(ValueList{true, -3});
  EXPECT_EQ(rpc.ParamValues()->Item(6), "-3");
  EXPECT_EQ(rpc.ParamValues()->Item(5), "True");

  CRPC none;
  none.SetParamValues(ValueList{});
  ASSERT_NE(none.ParamValues(), nullptr);  // an empty list, present
  EXPECT_EQ(none.ParamValues()->Count(), 0);
}

TEST(Rpc, SetParamValuesRefusesANestedListAndChangesNothing) {
  CRPC rpc;
  // The nested list comes second, after a value that would be accepted. The list staying absent
  // shows that "a" was not stored before the refusal.
  EXPECT_TOLVERN_ERROR_TEXT(rpc.SetParamValues(ValueList{"a", ValueList{"b"}}), errc::kTypeMismatch,
                            "Type mismatch - Tolvern.DLL->CRPC.SetParamValues()");
  EXPECT_EQ(rpc.ParamValues(), nullptr);
  rpc.SetParamValues(ValueList{"kept"});
  auto list = rpc.ParamValues();
  EXPECT_TOLVERN_ERROR(rpc.SetParamValues(ValueList{"new", ValueList{}}), errc::kTypeMismatch);
  // Compares the pointers: the record must still hold the very same list object, not a rebuilt
  // copy with equal contents.
  EXPECT_EQ(rpc.ParamValues(), list);
  EXPECT_EQ(Params(rpc), std::vector<std::string>{"kept"});
}

TEST(Rpc, StreamExampleAndFreshRecord) {
  CRPC fresh;
  // Five separators make six pieces: call number, GUID, parameters, data set, return string and an
  // empty tail. A fresh record has the number 0 and nothing in the others.
  EXPECT_EQ(fresh.CreateRPCStream(), "0" + S + S + S + S + S);

  CRPC rpc;
  {
    detail::ScopedClockOverride clock(45296.52f);
    rpc.SetRPCID(7);
  }
  rpc.SetParamValues(ValueList{"a", 12});
  const std::string stream = rpc.CreateRPCStream();
  // Each parameter is followed by its own separator, the last included, so "12\,\" stands directly
  // before the field separator. The data set and the return string are empty.
  EXPECT_EQ(stream, "7{\\,\\}45296527{\\,\\}a\\,\\12\\,\\{\\,\\}{\\,\\}{\\,\\}");

  auto back = Parsed(stream);
  EXPECT_EQ(back->RPCID(), 7);
  EXPECT_EQ(back->GUID(), "45296527");
  EXPECT_EQ(Params(*back), (std::vector<std::string>{"a", "12"}));
  EXPECT_EQ(back->ReturnDataSet(), nullptr);
  EXPECT_EQ(back->ReturnString(), "");
  EXPECT_EQ(back->CreateRPCStream(), stream);
}

TEST(Rpc, StreamRoundTrips) {
  auto rpc = Parsed("-5" + S + "g" + S + "p" + P + "q" + P + S + S + "done" + S);
  rpc->RPCSender("sender");
  // Parses into the record that wrote the stream. The parameters must be replaced, not appended,
  // or the list would read p, q, p, q. The sender is not part of the stream and has to survive the
  // parse.
  ASSERT_TRUE(rpc->ParseRPCStream(rpc->CreateRPCStream()));
  EXPECT_EQ(rpc->RPCID(), -5);
  EXPECT_EQ(rpc->GUID(), "g");
  EXPECT_EQ(Params(*rpc), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(rpc->ReturnDataSet(), nullptr);
  EXPECT_EQ(rpc->ReturnString(), "done");
  EXPECT_EQ(rpc->RPCSender(), "sender");

  // Empty and all-space values come back in every position, the last included.
  CRPC spaces;
  // The closing " " survives only because a separator follows it. Without one it would be a blank
  // last piece, which the reader drops.
  spaces.SetParamValues(ValueList{"", "  ", "x", " "});
  EXPECT_EQ(Params(*Parsed(spaces.CreateRPCStream())),
            (std::vector<std::string>{"", "  ", "x", " "}));

  // An empty list and an absent one give the same empty field and come back absent.
  CRPC empty;
  empty.SetParamValues(ValueList{});
  EXPECT_EQ(empty.CreateRPCStream(), CRPC().CreateRPCStream());
  EXPECT_EQ(Parsed(empty.CreateRPCStream())->ParamValues(), nullptr);

  // A data set travels in the fourth field; one without rows arrives absent.
  CRPC reply;
  auto set = std::make_shared<CDataSet>();
  auto row = std::make_shared<CDataRow>();
  row->AddColumn("Name", "Alice");
  row->AddColumn("City", "Oslo");
  set->AddRow(row);
  reply.SetReturnDataSet(set);
  reply.SetReturnString("ok");
  auto back = Parsed(reply.CreateRPCStream());
  ASSERT_NE(back->ReturnDataSet(), nullptr);
  // Rows are counted from 1, and the column added as "City" is found as "city".
  EXPECT_EQ(back->ReturnDataSet()->GetRow(1)->GetColumnValue("city"), "Oslo");
  EXPECT_EQ(back->ReturnString(), "ok");
  reply.SetReturnDataSet(std::make_shared<CDataSet>());
  EXPECT_EQ(Parsed(reply.CreateRPCStream())->ReturnDataSet(), nullptr);
}

TEST(Rpc, ParseAnswersFalseAndChangesNothing) {
  // Blank texts are refused, and so is any count of separators other than five: the third text has
  // four and the fourth has six. In the last one the parameter "a{\,\}b" holds a field separator
  // itself, which again makes six.
  const std::string texts[] = {"", "   ", "1" + S + S + S + S, "1" + S + S + S + S + S + S,
                               "7" + S + "a{" + P + "}b" + S + S + S + S};
  for (const auto& text : texts) {
    // Every field starts with a value that differs from the refused text's, so a field assigned
    // before the refusal would show.
    auto rpc = Parsed("9" + S + "g" + S + "p" + P + S + S + "r" + S);
    EXPECT_FALSE(rpc->ParseRPCStream(text)) << text;
    EXPECT_EQ(rpc->RPCID(), 9);
    EXPECT_EQ(rpc->GUID(), "g");
    EXPECT_EQ(Params(*rpc), std::vector<std::string>{"p"});
    EXPECT_EQ(rpc->ReturnString(), "r");
  }
  // The sixth piece is ignored, whatever it holds.
  EXPECT_EQ(Parsed("3" + S + S + S + S + S + "tail")->RPCID(), 3);
}

TEST(Rpc, CallNumberIsReadAsANumber) {
  struct Case {
    const char* field;
    int32_t id;
  };
  // Halves round to the even neighbour: 2.5 gives 2, 3.5 gives 4 and 2147483646.5 stays in range
  // as 2147483646. Anything above a half rounds up, as 2.5000001 does. Text that is no number
  // gives 0, and so does an exponent far too small to matter.
  const Case cases[] = {
      {"abc", 0},
      {"", 0},
      {" 42 ", 42},
      {"2.5", 2},
      {"3.5", 4},
      {"-2.5", -2},
      {"2.5000001", 3},
      {"1e3", 1000},
      {"-1.5E+1", -15},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483646.5", 2147483646},
      {"0.4999", 0},
      {"1e-999999999999", 0},
      {"00000000000000000000000000012", 12},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Parsed(c.field + S + S + S + S + S)->RPCID(), c.id) << c.field;
}

TEST(Rpc, CallNumberOutOfRangeOverflowsAndLeavesTheRecord) {
  // The range is checked after rounding: 2147483647.5 goes to the even 2147483648, one more than
  // an int32_t holds.
  for (const char* field :
       {"99999999999", "2147483648", "-2147483649", "2147483647.5", "1e10", "9e999999999999"}) {
    auto rpc = Parsed("9" + S + "g" + S + S + S + "r" + S);
    // Overflow throws, where a malformed stream only answers false. The new "h" and "s" must not
    // have reached the record by then.
    EXPECT_TOLVERN_ERROR_TEXT(rpc->ParseRPCStream(field + S + "h" + S + S + S + "s" + S),
                              errc::kOverflow, "Overflow - Tolvern.DLL->CRPC.ParseRPCStream()");
    EXPECT_EQ(rpc->RPCID(), 9) << field;
    EXPECT_EQ(rpc->GUID(), "g") << field;
    EXPECT_EQ(rpc->ReturnString(), "r") << field;
  }
}

// Foreign text with a separator inside a value reads as the reader splits it, not as meant.
TEST(Rpc, ReaderTakesForeignTextAsItStands) {
  EXPECT_FALSE(CRPC().ParseRPCStream("1" + S + "g" + S + S + S + "a" + S + "b" + S));
  EXPECT_EQ(Params(*Parsed("1" + S + S + "a" + P + "b" + P + "c" + S + S + S)),
            (std::vector<std::string>{"a", "b", "c"}));
  // The text is "a\,\,\". The reader takes the first separator it meets from the left, right after
  // "a", and is left with ",\" as a blank-free last piece.
  EXPECT_EQ(Params(*Parsed("1" + S + S + "a\\," + P + S + S + S)),
            (std::vector<std::string>{"a", ",\\"}));
}

TEST(Rpc, WriterRefusesWhatWouldNotReadBack) {
  const std::string kField =
      "Invalid procedure call or argument: a field or parameter of the call would not read "
      "back: it contains or completes the separator \"{\\,\\}\" - "
      "Tolvern.DLL->CRPC.CreateRPCStream()";
  // Carries two method names because the parameter list's writer raises the error and
  // CreateRPCStream adds its own name as it passes through. The field error above starts in
  // CreateRPCStream and has one.
  const std::string kParam =
      "Invalid procedure call or argument: a parameter value would not read back: it contains "
      "or completes the separator \"\\,\\\" - Tolvern.DLL->CRPC.CreateCollectionStream() - "
      "Tolvern.DLL->CRPC.CreateRPCStream()";
  struct Case {
    const char* what;
    ValueList params;
    std::string returnString;
    std::string columnValue;
    const std::string* description;  // nullptr: reads back
  };
  // The refused cases include separators formed only by joining: "a\," followed by "\,\" gives
  // "a\,\,\", which splits too early. The accepted ones come close but split correctly: "x{" as
  // last parameter gives "x{\,\{\,\}", where the first brace is not closed by "}" and only the
  // real separator matches.
  const Case cases[] = {
      {"return string holding the field separator", {}, "x{\\,\\}y", "", &kField},
      // It holds "\,\" as well, which the parameter list refuses first.
      {"parameter holding the field separator", {"x{\\,\\}y"}, "", "", &kParam},
      {"parameter ending in { before one starting with }", {"x{", "}y"}, "", "", &kField},
      {"column value holding the field separator", {}, "", "v{\\,\\}w", &kField},
      {"parameter holding the parameter separator", {"a\\,\\b"}, "", "", &kParam},
      {"parameter ending in \\,", {"a\\,", "b"}, "", "", &kParam},
      {"last parameter ending in \\,", {"a", "b\\,"}, "", "", &kParam},
      {"parameter ending in { last", {"a", "x{"}, "", "", nullptr},
      {"parameter ending in \\", {"a\\", "\\b"}, "", "", nullptr},
      {"parameter starting with }", {"}y", "{"}, "", "", nullptr},
      {"return string ending in {", {}, "x{", "", nullptr},
      {"return string starting with }", {}, "}x", "", nullptr},
  };
  for (const auto& c : cases) {
    CRPC rpc;
    rpc.SetParamValues(c.params);
    rpc.SetReturnString(c.returnString);
    if (!c.columnValue.empty()) {
      auto set = std::make_shared<CDataSet>();
      auto row = std::make_shared<CDataRow>();
      row->AddColumn("Column", c.columnValue);
      set->AddRow(row);
      rpc.SetReturnDataSet(set);
    }
    if (c.description) {
      try {
        rpc.CreateRPCStream();
        ADD_FAILURE() << "not refused: " << c.what;
      } catch (const Error& e) {
        EXPECT_EQ(e.Number(), errc::kInvalidCall) << c.what;
        EXPECT_EQ(e.Source(), "Tolvern") << c.what;
        EXPECT_EQ(e.Description(), *c.description) << c.what;
      }
      continue;
    }
    auto back = Parsed(rpc.CreateRPCStream());
    // Cases without parameters set an empty list, which comes back absent. Params turns both into
    // an empty vector, so the comparison holds.
    EXPECT_EQ(Params(*back), Params(rpc)) << c.what;
    EXPECT_EQ(back->ReturnString(), c.returnString) << c.what;
  }
}

// Random parameters and return texts over the separators' characters: the writer refuses a
// record exactly when its text joined without checks would read back differently.
TEST(Rpc, WriterRefusesExactlyWhatWouldNotReadBack) {
  // The fixed seed starts the engine from the same state in each run, so a failure can be
  // repeated.
  std::mt19937 random(7);
  auto text = [&](int most) { return RandomText(random, "{}\\,x", most); };
  ReadBackTally tally;
  for (int round = 0; round < 5000; ++round) {
    CRPC rpc;
    ValueList params;
    std::string joined;
    // At least one parameter, so that the list reads back present.
    for (int n = std::uniform_int_distribution<int>(1, 4)(random); n > 0; --n) {
      params.push_back(text(5));
      joined += params.back().Text() + P;
    }
    rpc.SetParamValues(params);
    rpc.SetReturnString(text(5));
    // Builds by hand the layout CreateRPCStream uses, with number 0, no GUID and no data set, and
    // without any check of the values. Reading it shows what the writer's checks have to catch.
    const std::string plain = "0" + S + S + joined + S + S + rpc.ReturnString() + S;

    CRPC naive;
    // The values are compared only after a successful parse. A text that parses but splits
    // elsewhere counts as not reading back, just like one that is refused.
    const bool readsBack = naive.ParseRPCStream(plain) && Params(naive) == Params(rpc) &&
                           naive.ReturnString() == rpc.ReturnString();
    ExpectWrittenExactlyWhenReadsBack([&] { return rpc.CreateRPCStream(); }, plain, readsBack,
                                      tally);
  }
  EXPECT_GT(tally.refused, 100);  // the generator meets both outcomes
  EXPECT_GT(tally.written, 100);
}

TEST(CollectionStream, WritesEachEntryWithItsSeparator) {
  auto list = std::make_shared<Collection<std::string>>();
  EXPECT_EQ(detail::CreateCollectionStream(nullptr), "");
  EXPECT_EQ(detail::CreateCollectionStream(list), "");
  list->Add("a");
  list->Add("12");
  list->Add("");
  // The empty entry adds nothing but its separator, so two separators stand side by side at the
  // end.
  EXPECT_EQ(detail::CreateCollectionStream(list), "a\\,\\12\\,\\\\,\\");
}

TEST(CollectionStream, ReadsPiecesAndANonBlankLastPiece) {
  struct Case {
    std::string text;
    std::vector<std::string> entries;  // empty: absent
  };
  // A last piece without a separator counts only if it is not blank, so "a\,\" followed by spaces
  // gives one entry. Blank pieces that a separator closes are kept, and spaces around a value are
  // not trimmed.
  const Case cases[] = {
      {"", {}},
      {"   ", {}},
      {P, {""}},
      {"a" + P + "b", {"a", "b"}},
      {"a" + P + "  ", {"a"}},
      {"a" + P + "12" + P + P, {"a", "12", ""}},
      {" x ", {" x "}},
  };
  for (const auto& c : cases) {
    auto list = detail::ParseCollectionStream(c.text);
    if (c.entries.empty()) {
      EXPECT_EQ(list, nullptr) << c.text;
      continue;
    }
    // Must stop the test on an absent list, since the next line dereferences it.
    ASSERT_NE(list, nullptr) << c.text;
    std::vector<std::string> entries(list->begin(), list->end());
    EXPECT_EQ(entries, c.entries) << c.text;
  }
}

TEST(GetNumericText, NumbersAndEverythingElse) {
  struct Case {
    const char* text;
    const char* result;
  };
  // Spaces at both ends are trimmed, but a tab is not. A number comes back as it was written, with
  // its sign, leading zeros and exponent. The whole text has to be a number, so "1.2.3" gives "0"
  // and not its valid beginning, and both the mantissa and a started exponent need a digit.
  const Case cases[] = {
      {"12", "12"},   {"  12  ", "12"}, {"-3.5", "-3.5"},   {"+.5", "+.5"}, {"5.", "5."},
      {"1e5", "1e5"}, {"1E-5", "1E-5"}, {"00005", "00005"}, {"", "0"},      {"   ", "0"},
      {"abc", "0"},   {".", "0"},       {"-", "0"},         {"1e", "0"},    {"e5", "0"},
      {"1 2", "0"},   {"\t1", "0"},     {"1,000", "0"},     {"0x10", "0"},  {"1.2.3", "0"},
      {"--1", "0"},   {"1e+", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::GetNumericText(c.text), c.result) << c.text;
}
