// A host that uses Asio itself beside the library: a timer of its own on the io_context behind
// the thread's EventLoop fires while the loop runs.
#include <tolvern/event_loop_asio.h>
#include <tolvern/tolvern.h>

#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>

int main() {
  tolvern::EventLoop& loop = tolvern::EventLoop::Current();
  asio::steady_timer timer(tolvern::AsioContext(loop), std::chrono::milliseconds(5));
  bool fired = false;
  timer.async_wait([&](const asio::error_code& ec) { fired = !ec; });
  for (int i = 0; i < 100 && !fired; ++i) loop.RunOne(std::chrono::milliseconds(50));
  std::puts(fired ? "the host's timer fired in the library's loop"
                  : "the host's timer never fired");
  return fired ? 0 : 1;
}
