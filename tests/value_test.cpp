// Values of any type: the text of each kind, and lists.
#include "tolvern/value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using tolvern::Value;
using tolvern::ValueList;

TEST(Value, TextOfEachKind) {
  struct Case {
    Value value;
    std::string text;
  };
  const Case cases[] = {{"a", "a"},
                        {std::string("b"), "b"},
                        {12, "12"},
                        {-7L, "-7"},
                        {2.5, "2.5"},
                        {0.1, "0.1"},
                        {0.1f, "0.1"},
                        {1e21, "1e+21"},
                        {true, "True"},
                        {false, "False"},
                        {Value(), ""},
                        {'x', "x"},  // a char is its one-character text, not a Boolean
                        {'\0', std::string(1, '\0')},
                        {int8_t{-5}, "-5"},  // signed and unsigned char are small integers
                        {uint8_t{200}, "200"}};
  for (const auto& c : cases) {
    EXPECT_FALSE(c.value.IsList());
    EXPECT_EQ(c.value.Text(), c.text);
  }
  EXPECT_EQ(Value('x').kind(), Value::Kind::Text);
  Value list = ValueList{"a", 12};
  ASSERT_TRUE(list.IsList());
  EXPECT_EQ(list.List().size(), 2u);
  EXPECT_EQ(list.List()[1].Text(), "12");
}
