// A second part a test program plays in a process of its own: the program is started again as
// `PROGRAM --tolvern-role=NAME ARGS...` and runs the role registered under NAME instead of the
// tests, the way GoogleTest's death tests run it again. It stands in for fork() without exec,
// which a threaded test program cannot use safely and Windows does not have. A role reports to
// the test through its standard output (one line per report, flushed) and may read its input.
//
//   TOLVERN_TEST_ROLE(peers, [](const std::vector<std::string>& args) { ...; return 0; });
//   std::unique_ptr<Process> child = StartRole("peers", {std::to_string(port)});
//   ASSERT_TRUE(child->WaitForLine("connected"));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace tolvern::test {

/// A role's main function: its arguments after the role's name; it returns the exit code.
using RoleMain = int (*)(const std::vector<std::string>& args);

/// Registers a role (TOLVERN_TEST_ROLE does it at start-up).
struct RoleRegistrar {
  RoleRegistrar(const char* name, RoleMain main);
};

#define TOLVERN_TEST_ROLE(name, ...) \
  const ::tolvern::test::RoleRegistrar tolvern_role_##name(#name, __VA_ARGS__)

/// Starts this test program in the role `name` with `args`.
std::unique_ptr<Process> StartRole(const std::string& name, const std::vector<std::string>& args);

/// For main(): when the command line names a role, runs it and returns its exit code.
std::optional<int> RunRoleIfAsked(int argc, char** argv);

/// The path of the running program.
std::string ThisProgram();

}  // namespace tolvern::test
