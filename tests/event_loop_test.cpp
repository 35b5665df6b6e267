// The host's event loop: polling, waiting, stopping, posting, timers, nesting and exceptions.
#include "tolvern/event_loop.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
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

  // A Stop() issued while no Run() is active does not end the next one at once.
  Loop().Stop();
  int later = 0;
  Timer again = Loop().Every(1ms, [&] {
    if (++later == 2) Loop().Stop();
  });
  Loop().Run();
  EXPECT_EQ(later, 2);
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
