/*
 * Starts the running executable again with a flag that names a role and, in the child, looks that
 * name up and runs it. Both sides use one table that registrars fill, so the parent can reject an
 * unknown name before it spawns a process.
 */
#include "support/child_role.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <map>
#include <stdexcept>

namespace tolvern::test {

namespace {

constexpr const char* kRoleFlag = "--tolvern-role=";

// Built on first use, so registrars in other source files can add to it whatever order their
// statics are initialized in.
std::map<std::string, RoleMain>& Roles() {
  static std::map<std::string, RoleMain> roles;
  return roles;
}

}  // namespace

RoleRegistrar::RoleRegistrar(const char* name, RoleMain main) {
  Roles()[name] = main;
}

std::string ThisProgram() {
#if defined(_WIN32)
  char path[MAX_PATH * 4] = {};
  const DWORD length = ::GetModuleFileNameA(nullptr, path, sizeof path);
  // A path that does not fit is reported as the full buffer size, so that length counts as failure
  // too.
  if (length == 0 || length >= sizeof path) throw std::runtime_error("GetModuleFileName failed");
  return std::string(path, length);
#else
  char path[4096] = {};
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) throw std::runtime_error("cannot read /proc/self/exe");
  // readlink writes no terminator; the length marks the end.
  return std::string(path, static_cast<std::size_t>(length));
#endif
}

std::unique_ptr<Process> StartRole(const std::string& name, const std::vector<std::string>& args) {
  if (Roles().count(name) == 0) throw std::logic_error("no test role " + name);
  std::vector<std::string> all{kRoleFlag + name};
  all.insert(all.end(), args.begin(), args.end());
  return std::make_unique<Process>(ThisProgram(), all);
}

std::optional<int> RunRoleIfAsked(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  const std::string first = argv[1];
  if (first.rfind(kRoleFlag, 0) != 0) return std::nullopt;
  const auto role = Roles().find(first.substr(std::string(kRoleFlag).size()));
  // An unknown role still gives an exit code, so the caller does not go on to the tests.
  if (role == Roles().end()) return 127;
  return role->second(std::vector<std::string>(argv + 2, argv + argc));
}

}  // namespace tolvern::test
