/*
 * Runs a function on a thread with a chosen stack size and blocks until it ends. A Job on the
 * caller's stack carries the function in and its exception out; waiting for the thread before
 * returning keeps that Job alive for as long as the thread uses it.
 */
#include "support/stack_thread.h"

#include <exception>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace tolvern::test {

namespace {

struct Job {
  const std::function<void()>* fn;
  std::exception_ptr failure;
};

// An exception leaving a thread's entry function would end the process, so it is stored for
// RunOnStack to rethrow.
void RunJob(Job& job) noexcept {
  try {
    (*job.fn)();
  } catch (...) {
    job.failure = std::current_exception();
  }
}

#if defined(_WIN32)
DWORD WINAPI Start(LPVOID arg) {
  RunJob(*static_cast<Job*>(arg));
  return 0;
}
#else
void* Start(void* arg) {
  RunJob(*static_cast<Job*>(arg));
  return nullptr;
}
#endif

}  // namespace

bool RunOnStack(std::size_t stackBytes, const std::function<void()>& fn) {
  Job job{&fn, nullptr};
#if defined(_WIN32)
  // The flag makes stackBytes the reserved size, the limit of growth; otherwise it would set just
  // the initially committed part.
  HANDLE thread =
      ::CreateThread(nullptr, stackBytes, &Start, &job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (!thread) return false;
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
#else
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  pthread_t thread;
  // A size below the system's minimum is refused here and ends in false, without fn having run.
  const bool made = ::pthread_attr_setstacksize(&attributes, stackBytes) == 0 &&
                    ::pthread_create(&thread, &attributes, &Start, &job) == 0;
  ::pthread_attr_destroy(&attributes);
  if (!made) return false;
  ::pthread_join(thread, nullptr);
#endif
  if (job.failure) std::rethrow_exception(job.failure);
  return true;
}

}  // namespace tolvern::test
