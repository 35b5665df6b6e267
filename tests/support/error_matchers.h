// Assertions on tolvern::Error: number, and optionally the exact description.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tolvern/error.h"

// Runs `statement` and expects it to raise tolvern::Error with `number`.
#define EXPECT_TOLVERN_ERROR(statement, number)                                       \
  do {                                                                                \
    try {                                                                             \
      statement;                                                                      \
      ADD_FAILURE() << "expected tolvern::Error " << (number) << " from " #statement; \
    } catch (const ::tolvern::Error& e_) {                                            \
      EXPECT_EQ(e_.Number(), (number)) << e_.Description();                           \
    }                                                                                 \
  } while (0)

// As above, and the description must equal `description` exactly.
#define EXPECT_TOLVERN_ERROR_TEXT(statement, number, description)                     \
  do {                                                                                \
    try {                                                                             \
      statement;                                                                      \
      ADD_FAILURE() << "expected tolvern::Error " << (number) << " from " #statement; \
    } catch (const ::tolvern::Error& e_) {                                            \
      EXPECT_EQ(e_.Number(), (number)) << e_.Description();                           \
      EXPECT_EQ(e_.Description(), std::string(description));                          \
    }                                                                                 \
  } while (0)
