// The C interface's event loop and timers.
#include <chrono>
#include <memory>
#include <thread>

#include "capi/handles.h"

namespace tolvern::capi {
namespace {

/// The loop behind a handle, for the calls that belong on the loop's own thread.
EventLoop& OwnLoop(tolvern_loop* loop) {
  if (!loop) throw Error::Standard(errc::kObjectNotSet);
  if (loop->owner != std::this_thread::get_id() || !loop->handle.Alive())
    throw Error(errc::kInvalidCall, "Tolvern",
                "Invalid procedure call or argument (a loop runs on its own thread only)");
  return EventLoop::Current();
}

/// Posted work: gives the user pointer back once the work is done with, run or not.
struct Posted {
  Posted(tolvern_notify_fn f, void* u, tolvern_release_fn r) : fn(f), user(u), release(r) {}
  tolvern_notify_fn fn;
  void* user;
  tolvern_release_fn release;
  Posted(const Posted&) = delete;
  Posted& operator=(const Posted&) = delete;
  ~Posted() {
    if (release) release(user);
  }
};

}  // namespace
}  // namespace tolvern::capi

using namespace tolvern;
using namespace tolvern::capi;

extern "C" {

int32_t tolvern_loop_current(tolvern_loop** loop) {
  return Guard([&] {
    Out(loop) = new tolvern_loop{EventLoop::Current().Handle(), std::this_thread::get_id()};
  });
}

void tolvern_loop_free(tolvern_loop* loop) {
  delete loop;
}

int32_t tolvern_loop_poll(tolvern_loop* loop, size_t* handled) {
  return Guard([&] {
    const std::size_t count = OwnLoop(loop).Poll();
    if (handled) *handled = count;
  });
}

int32_t tolvern_loop_run_one(tolvern_loop* loop, int64_t timeout_ms, size_t* handled) {
  return Guard([&] {
    const std::size_t count = OwnLoop(loop).RunOne(std::chrono::milliseconds(timeout_ms));
    if (handled) *handled = count;
  });
}

int32_t tolvern_loop_run_for(tolvern_loop* loop, int64_t duration_ms, size_t* handled) {
  return Guard([&] {
    const std::size_t count = OwnLoop(loop).RunFor(std::chrono::milliseconds(duration_ms));
    if (handled) *handled = count;
  });
}

int32_t tolvern_loop_run(tolvern_loop* loop) {
  return Guard([&] { OwnLoop(loop).Run(); });
}

int32_t tolvern_loop_stop(tolvern_loop* loop) {
  return Guard([&] {
    if (!loop || !loop->handle.Stop()) throw Error::Standard(errc::kObjectNotSet);
  });
}

int32_t tolvern_loop_post(tolvern_loop* loop, tolvern_notify_fn fn, void* user,
                          tolvern_release_fn release) {
  return Guard([&] {
    std::shared_ptr<Posted> posted;
    try {
      posted = std::make_shared<Posted>(fn, user, release);
    } catch (...) {
      if (release) release(user);
      throw;
    }
    if (!fn) throw Error::Standard(errc::kInvalidCall);
    if (!loop) throw Error::Standard(errc::kObjectNotSet);
    // The function and its copies share `posted`: the last one gone releases the user pointer.
    // This thread keeps no copy, so the release comes where the work ends (or here, unposted).
    const bool sent =
        loop->handle.Post([work = std::move(posted)] { Check(work->fn(work->user)); });
    if (!sent) throw Error::Standard(errc::kObjectNotSet);
  });
}

int32_t tolvern_loop_every(tolvern_loop* loop, int64_t period_ms, tolvern_notify_fn fn, void* user,
                           tolvern_timer** timer) {
  return Guard([&] {
    tolvern_timer*& result = Out(timer);
    EventLoop& own = OwnLoop(loop);
    if (!fn) throw Error::Standard(errc::kInvalidCall);
    auto made = std::make_unique<tolvern_timer>();
    made->timer = own.Every(std::chrono::milliseconds(period_ms), [fn, user] { Check(fn(user)); });
    result = made.release();
  });
}

int32_t tolvern_timer_stop(tolvern_timer* timer) {
  return Guard([&] {
    if (!timer) throw Error::Standard(errc::kObjectNotSet);
    timer->timer.Stop();
  });
}

void tolvern_timer_free(tolvern_timer* timer) {
  delete timer;
}

}  // extern "C"
