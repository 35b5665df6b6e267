/*
 * Starts the running program again as a child whose standard input and output are pipes to this
 * process. Closing the input is the child's signal to finish, after which it is reaped.
 */
#include "server_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

extern char** environ;

namespace tolvern::bench {

ServerProcess::ServerProcess(const std::string& option) {
  int toChild[2], fromChild[2];
  // Without close-on-exec the child would inherit the write end of its own input, never see end of
  // file, and leave End waiting. The copies on 0 and 1 lose the flag.
  if (::pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(fromChild, O_CLOEXEC) != 0) {
    ::close(toChild[0]);
    ::close(toChild[1]);
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  std::string argument = option;
  char program[] = "/proc/self/exe";
  char* argv[] = {program, argument.data(), nullptr};
  const int rc = ::posix_spawn(&pid_, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);
  input_ = toChild[1];
  output_ = ::fdopen(fromChild[0], "r");
  if (rc != 0) pid_ = 0;
  if (rc != 0 || !output_) {
    if (!output_) ::close(fromChild[0]);
    // A throwing constructor runs no destructor, so cleanup happens here.
    End();
    throw std::runtime_error("could not start the server process");
  }
}

ServerProcess::~ServerProcess() {
  End();
}

std::string ServerProcess::ReadLine() {
  char line[256];
  if (!output_ || !std::fgets(line, sizeof line, output_))
    throw std::runtime_error("the server process ended early");
  return line;
}

// The input must close before the wait. The exchanges make a second call do nothing.
void ServerProcess::End() {
  if (input_ >= 0) ::close(std::exchange(input_, -1));
  if (output_) std::fclose(std::exchange(output_, nullptr));
  if (pid_ > 0) ::waitpid(std::exchange(pid_, 0), nullptr, 0);
}

std::string WithThousands(int n) {
  std::string digits = std::to_string(n);
  // For 1234567 commas go in at 4, then 1: "1,234,567".
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
    digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

}  // namespace tolvern::bench
