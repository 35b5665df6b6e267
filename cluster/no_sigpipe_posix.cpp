// POSIX: SIGPIPE is blocked on this thread for the call, and one it raised is taken back.
#include "no_sigpipe.h"

#if defined(_WIN32)

namespace tolvern::cluster::detail {
void CallWithoutSigpipe(void (*fn)(void*), void* arg) {
  fn(arg);
}
}  // namespace tolvern::cluster::detail

#else

#include <pthread.h>
#include <signal.h>
#include <time.h>

namespace tolvern::cluster::detail {

void CallWithoutSigpipe(void (*fn)(void*), void* arg) {
  sigset_t pipe;
  sigset_t old;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

  fn(arg);

  if (!wasPending) {
    sigemptyset(&pending);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec now{0, 0};
      sigtimedwait(&pipe, nullptr, &now);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace tolvern::cluster::detail

#endif
