// The host's event loop: polling, waiting, stopping, posting, timers, nesting and exceptions.
#include "tolvern/event_loop.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/pump.h"
#include "tolvern/event_loop_asio.h"
#include "transport/loop_calls.h"
#include "transport/loop_core.h"

using namespace std::chrono_literals;
using tolvern::EventLoop;
using tolvern::Timer;
using tolvern::test::PumpUntil;

namespace {

EventLoop& Loop() {
  return EventLoop::Current();
}

// Leaves the loop empty for the next test.
class EventLoopTest : public ::testing::Test {
 protected:
  void TearDown() override { Loop().Poll(); }
};

TEST_F(EventLoopTest, PollHandlesWhatIsReadyInOrderAndReturnsCount) {
  std::vector<int> order;
  for (int i = 1; i <= 3; ++i) Loop().Post([&order, i] { order.push_back(i); });
  EXPECT_EQ(Loop().Poll(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Loop().Poll(), 0u);
}

TEST_F(EventLoopTest, RunOneHandlesOneEventOrWaitsOutItsTimeout) {
  std::vector<int> order;
  Loop().Post([&] { order.push_back(1); });
  Loop().Post([&] { order.push_back(2); });
  EXPECT_EQ(Loop().RunOne(1s), 1u);
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_EQ(Loop().RunOne(0ms), 1u);  // ready already: no wait needed
  EXPECT_EQ(order, (std::vector<int>{1, 2}));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Loop().RunOne(30ms), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
}

TEST_F(EventLoopTest, PostFromAnotherThreadWakesAWaitingRunOne) {
  bool ran = false;
  EventLoop& mine = Loop();
  std::thread other([&] { mine.Post([&] { ran = true; }); });
  EXPECT_TRUE(PumpUntil([&] { return ran; }, 5s));
  other.join();
}

TEST_F(EventLoopTest, EachThreadHasItsOwnLoop) {
  EventLoop* other = nullptr;
  std::thread t([&] {
    other = &EventLoop::Current();
    bool ran = false;
    other->Post([&] { ran = true; });
    other->Poll();
    EXPECT_TRUE(ran);
  });
  t.join();
  EXPECT_NE(other, &Loop());
}

TEST_F(EventLoopTest, StopEndsRunButNotLaterCalls) {
  int ticks = 0;
  Timer timer = Loop().Every(1ms, [&] {
    if (++ticks == 3) Loop().Stop();
  });
  Loop().Run();
  EXPECT_EQ(ticks, 3);
  timer.Stop();

  bool ran = false;
  Loop().Post([&] { ran = true; });
  EXPECT_GE(Loop().Poll(), 1u);  // also the stopped timer's cancelled wait
  EXPECT_TRUE(ran);
  ran = false;
  Loop().Post([&] { ran = true; });
  EXPECT_EQ(Loop().RunOne(1s), 1u);
  EXPECT_TRUE(ran);

  // A Stop() issued while no call is active ends the next one at once, and only that one; two
  // Stops before any call answers them count as one.
  Loop().Stop();
  Loop().Stop();
  int later = 0;
  Timer again = Loop().Every(1ms, [&] {
    if (++later % 2 == 0) Loop().Stop();
  });
  Loop().Run();
  EXPECT_EQ(later, 0);
  Loop().Run();
  EXPECT_EQ(later, 2);
}

// Stops this thread's loop from another thread whenever `late()` has held for 10 s, until
// destroyed: a call that a lost Stop would leave waiting for an hour ends, and the test fails
// instead of hanging.
class Unsticker {
 public:
  explicit Unsticker(std::function<bool()> late)
      : loop_(Loop().Handle()), thread_([this, late = std::move(late)] {
          auto since = std::chrono::steady_clock::now();
          while (!done_) {
            if (!late()) {
              since = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - since > 10s) {
              fired_ = true;
              loop_.Stop();
            }
            std::this_thread::yield();
          }
        }) {}
  ~Unsticker() {
    done_ = true;
    thread_.join();
    Loop().RunOne(0ms);  // answers a Stop it sent after the last call, if any
  }
  bool Fired() const { return fired_; }

 private:
  tolvern::LoopHandle loop_;
  std::atomic<bool> done_{false};
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

// The ways of running the loop that a Stop ends. A Stop that ends the Run before it began
// leaves its nested call posted: `quit` tells such a call to return at once when the test
// drains the loop.
std::vector<std::pair<const char*, std::function<void()>>> StoppableCalls(
    const std::atomic<bool>& quit) {
  return {
      {"RunOne", [] { Loop().RunOne(1h); }},
      {"RunFor", [] { Loop().RunFor(1h); }},
      {"Run", [] { Loop().Run(); }},
      {"RunOne nested in Run",
       [&quit] {
         Loop().Post([&quit] {
           if (!quit) Loop().RunOne(1h);
         });
         Loop().Run();
       }},
  };
}

// A Stop made while no call waits ends the next RunOne, RunFor or Run at once, whatever its
// time limit; the loop then runs normally again. Poll is not ended by a Stop.
TEST_F(EventLoopTest, AStopMadeBetweenCallsEndsTheNextOneAtOnce) {
  std::atomic<bool> quit{false};
  for (const auto& [name, call] : StoppableCalls(quit)) {
    SCOPED_TRACE(name);
    std::atomic<bool> inCall{false};
    Unsticker unsticker([&] { return inCall.load(); });
    bool ran = false;
    Loop().Post([&] { ran = true; });
    Loop().Stop();
    EXPECT_EQ(Loop().Poll(), 1u);  // Poll still handles what is ready
    EXPECT_TRUE(ran);
    quit = false;
    inCall = true;
    call();
    inCall = false;
    EXPECT_FALSE(unsticker.Fired()) << "the Stop made before the call was lost";
    quit = true;
    Loop().Poll();  // a nested call that the Stop left posted
    ran = false;
    Loop().Post([&] { ran = true; });
    EXPECT_EQ(Loop().RunOne(1h), 1u);  // normal again: it waits for its event
    EXPECT_TRUE(ran);
  }
}

// Another thread stops the loop hundreds of times, each time as soon as the call it stopped has
// returned, so each Stop lands on the start of the next call (before, during or after it begins
// to wait). Every Stop must end one call: the calls wait an hour otherwise. The last row stops a
// RunOne nested in a Run: both end.
TEST_F(EventLoopTest, EveryStopFromAnotherThreadEndsOneCall) {
  constexpr int kStops = 300;
  std::atomic<bool> quit{false};
  for (const auto& [name, call] : StoppableCalls(quit)) {
    SCOPED_TRACE(name);
    tolvern::LoopHandle loop = Loop().Handle();
    std::atomic<int> ended{0};
    std::atomic<bool> lost{false};
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      for (int i = 1; i <= kStops && !lost; ++i) {
        loop.Stop();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (ended.load() < i && !lost) {
          if (std::chrono::steady_clock::now() > deadline) lost = true;
          std::this_thread::yield();
        }
      }
      while (!done) loop.Stop();  // after a lost Stop: end the call that hangs
    });
    quit = false;
    int calls = 0;
    for (; calls < kStops && !lost; ++calls) {
      call();
      ++ended;
    }
    done = true;
    stopper.join();
    EXPECT_FALSE(lost) << "a Stop was lost after " << ended.load() << " calls";
    EXPECT_EQ(calls, kStops);
    quit = true;
    Loop().Poll();       // nested calls that a Stop left posted
    Loop().RunOne(0ms);  // answers what the stopper sent after the last call, if anything
  }
}

// The library's own wait (a call waiting for its reply) neither ends on a Stop nor answers it:
// the wait goes on to its event, and the Stop ends the host's call it runs in, or the host's
// next call.
TEST_F(EventLoopTest, ALibraryWaitLeavesStopsToTheHostsCalls) {
  using tolvern::transport::WaitForOneEvent;
  Loop().Stop();
  bool ran = false;
  Loop().Post([&] { ran = true; });
  EXPECT_EQ(WaitForOneEvent(1h), 1u);  // not ended by the Stop: it takes its event
  EXPECT_TRUE(ran);
  EXPECT_EQ(WaitForOneEvent(10ms), 0u);  // and waits out its time
  Unsticker unsticker([] { return true; });
  EXPECT_EQ(Loop().RunOne(1h), 0u);  // the host's next call ends at once
  EXPECT_FALSE(unsticker.Fired());

  // Inside a host's Run, a Stop from another thread while the wait waits: the wait takes the
  // event that follows the Stop, then the Run ends.
  tolvern::LoopHandle handle = Loop().Handle();
  std::atomic<bool> waiting{false};
  bool waited = false;
  std::thread other([&] {
    while (!waiting) std::this_thread::yield();
    handle.Stop();
    handle.Post([&] { waited = true; });
  });
  Loop().Post([&] {
    waiting = true;
    while (!waited) WaitForOneEvent(1h);
  });
  Loop().Run();
  other.join();
  EXPECT_TRUE(waited);
  EXPECT_FALSE(unsticker.Fired());
}

// A handle lets another thread post to and stop a loop, and stays safe to use once the loop's
// thread has ended: Post and Stop then do nothing and say so.
TEST_F(EventLoopTest, AHandleOutlivesTheLoopItPostsTo) {
  tolvern::LoopHandle handle;
  EXPECT_FALSE(handle.Post([] {}));
  EXPECT_FALSE(handle.Stop());

  std::atomic<bool> ready{false};
  std::atomic<bool> release{false};
  int ranThere = 0;
  std::thread owner([&] {
    handle = Loop().Handle();
    ready = true;
    Loop().Run();  // until the test stops it through the handle
    Loop().Poll();
    while (!release) std::this_thread::yield();
  });
  while (!ready) std::this_thread::yield();
  EXPECT_TRUE(handle.Alive());
  EXPECT_TRUE(handle.Post([&] { ++ranThere; }));
  EXPECT_TRUE(handle.Stop());
  release = true;
  owner.join();
  EXPECT_EQ(ranThere, 1);

  EXPECT_FALSE(handle.Alive());
  auto kept = std::make_shared<int>(7);
  std::weak_ptr<int> watch = kept;
  EXPECT_FALSE(handle.Post([kept = std::move(kept)] {}));
  EXPECT_TRUE(watch.expired());  // the function was not kept anywhere
  EXPECT_FALSE(handle.Stop());
  tolvern::LoopHandle copy = handle;
  EXPECT_FALSE(copy.Post([] {}));
}

TEST_F(EventLoopTest, StopFromInsideANestedRunEndsBoth) {
  bool innerEnded = false;
  Loop().Post([&] {
    Loop().Post([] { Loop().Stop(); });
    Loop().Run();
    innerEnded = true;
  });
  Loop().Run();
  EXPECT_TRUE(innerEnded);
}

TEST_F(EventLoopTest, RunForHandlesEventsForTheDuration) {
  int ticks = 0;
  Timer timer = Loop().Every(1ms, [&] { ++ticks; });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_GT(Loop().RunFor(40ms), 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 35ms);
  EXPECT_GT(ticks, 0);
}

TEST_F(EventLoopTest, TimerRepeatsUntilStoppedOrDestroyed) {
  int a = 0;
  int b = 0;
  Timer ta = Loop().Every(1ms, [&] { ++a; });
  {
    Timer tb = Loop().Every(1ms, [&] { ++b; });
    EXPECT_TRUE(PumpUntil([&] { return a >= 3 && b >= 3; }, 5s));
  }  // tb destroyed here
  ta.Stop();
  EXPECT_FALSE(ta.Active());
  const int a0 = a;
  const int b0 = b;
  Loop().RunFor(20ms);
  EXPECT_EQ(a, a0);
  EXPECT_EQ(b, b0);
}

TEST_F(EventLoopTest, TimerMovesAndStopsItselfFromItsOwnCallback) {
  int ticks = 0;
  Timer holder;
  EXPECT_FALSE(holder.Active());
  Timer original = Loop().Every(1ms, [&] {
    if (++ticks == 2) holder.Stop();
  });
  holder = std::move(original);
  EXPECT_FALSE(original.Active());  // NOLINT(bugprone-use-after-move): moved-from is inactive
  EXPECT_TRUE(holder.Active());
  EXPECT_TRUE(PumpUntil([&] { return !holder.Active(); }, 5s));
  Loop().RunFor(10ms);
  EXPECT_EQ(ticks, 2);

  // Assigning over a running timer stops it; destroying a timer inside its callback is safe.
  int first = 0;
  int second = 0;
  Timer t = Loop().Every(1ms, [&] { ++first; });
  t = Loop().Every(1ms, [&] {
    if (++second == 2) t = Timer();
  });
  EXPECT_TRUE(PumpUntil([&] { return !t.Active(); }, 5s));
  Loop().RunFor(10ms);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 2);
}

TEST_F(EventLoopTest, HandlersRunTheLoopNestedSeveralDeep) {
  // Each level posts the next and waits for it with RunOne, as a call waiting for its reply does;
  // the timer keeps firing inside the innermost wait.
  int deepest = 0;
  int ticksInside = 0;
  int depth = 0;
  Timer timer = Loop().Every(1ms, [&] {
    if (depth == 3) ++ticksInside;
  });
  std::function<void(int)> level = [&](int n) {
    ++depth;
    deepest = std::max(deepest, depth);
    bool done = false;
    if (n < 3) {
      Loop().Post([&, n] {
        level(n + 1);
        done = true;
      });
    } else {
      done = true;
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (ticksInside < 3 && std::chrono::steady_clock::now() < until) Loop().RunOne(10ms);
    }
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!done && std::chrono::steady_clock::now() < until) Loop().RunOne(10ms);
    EXPECT_TRUE(done);
    --depth;
  };
  Loop().Post([&] { level(1); });
  EXPECT_TRUE(PumpUntil([&] { return deepest == 3 && depth == 0; }, 10s));
  EXPECT_GE(ticksInside, 3);
}

TEST_F(EventLoopTest, HostExceptionLeavesTheLoopCallUnchangedAndTheLoopStaysUsable) {
  struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  // Out of each way of running the loop.
  const std::vector<std::function<void()>> runs = {
      [] { Loop().Poll(); },
      [] { Loop().RunOne(1s); },
      [] { Loop().RunFor(1s); },
      [] { Loop().Run(); },
  };
  for (const auto& run : runs) {
    Loop().Post([] { throw HostError("from the host"); });
    try {
      run();
      ADD_FAILURE() << "the host's exception did not come out";
    } catch (const HostError& e) {
      EXPECT_STREQ(e.what(), "from the host");
    }
    bool ran = false;
    Loop().Post([&] { ran = true; });
    EXPECT_TRUE(PumpUntil([&] { return ran; }, 5s));
  }

  // A timer whose callback throws keeps firing.
  int ticks = 0;
  Timer timer = Loop().Every(1ms, [&] {
    if (++ticks == 1) throw HostError("tick");
  });
  EXPECT_THROW(PumpUntil([&] { return false; }, 5s), HostError);
  EXPECT_TRUE(PumpUntil([&] { return ticks >= 3; }, 5s));
}

TEST_F(EventLoopTest, PollReturnsEvenWhenATimerTakesLongerThanItsPeriod) {
  int ticks = 0;
  const auto slowTick = [&] {
    ++ticks;
    const auto until = std::chrono::steady_clock::now() + 3ms;  // the host's slow work
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  Timer timer = Loop().Every(1ms, slowTick);
  ASSERT_TRUE(PumpUntil([&] { return ticks >= 1; }, 5s));
  for (int i = 0; i < 5; ++i) {
    const int before = ticks;
    Loop().Poll();
    EXPECT_LE(ticks - before, 1);
  }
  // Loops run from inside a polled handler are not limited: a call waiting there still sees the
  // timer fire again and again.
  timer.Stop();
  int inner = 0;
  Timer fast = Loop().Every(1ms, [&] { ++inner; });
  Loop().Post([&] { EXPECT_TRUE(PumpUntil([&] { return inner >= 3; }, 5s)); });
  Loop().Poll();
  EXPECT_GE(inner, 3);
}

// An endpoint's call that must come next is taken ahead of what is ready, as one event; run
// through Asio alone it still runs, once.
TEST_F(EventLoopTest, ACallAsTheNextEventComesFirstAndOnlyOnce) {
  std::vector<std::string> order;
  Loop().Post([&] { order.push_back("posted"); });
  tolvern::transport::CallAsNextEvent([&] { order.push_back("next"); });
  EXPECT_EQ(Loop().RunOne(0ms), 1u);
  EXPECT_EQ(order, std::vector<std::string>{"next"});
  Loop().Poll();
  EXPECT_EQ(order, (std::vector<std::string>{"next", "posted"}));

  tolvern::transport::CallAsNextEvent([&] { order.push_back("through Asio"); });
  tolvern::AsioContext(Loop()).poll();
  EXPECT_EQ(Loop().Poll(), 0u);
  EXPECT_EQ(order.back(), "through Asio");
  EXPECT_EQ(order.size(), 3u);

  // Run through Asio alone many times, the loop keeps none of the calls it has run.
  int ran = 0;
  for (int i = 0; i < 1000; ++i) {
    tolvern::transport::CallAsNextEvent([&] { ++ran; });
    tolvern::AsioContext(Loop()).poll();
  }
  EXPECT_EQ(ran, 1000);
  EXPECT_TRUE(tolvern::transport::CurrentLoopCore()->nextCalls.empty());
}

TEST_F(EventLoopTest, AsioContextRunsInTheSameLoop) {
  bool ran = false;
  asio::post(tolvern::AsioContext(Loop()), [&] { ran = true; });
  EXPECT_EQ(Loop().Poll(), 1u);
  EXPECT_TRUE(ran);
}

}  // namespace
