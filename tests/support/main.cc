// Test entry point shared by every test program. Started with --tolvern-role=NAME it plays that
// role (support/child_role.h) instead of running the tests.
#include <gtest/gtest.h>

#include "support/child_role.h"

int main(int argc, char** argv) {
  if (const std::optional<int> code = tolvern::test::RunRoleIfAsked(argc, argv)) return *code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
