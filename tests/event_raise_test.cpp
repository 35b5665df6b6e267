// Raising host events and stamping received messages cost no allocation per message: the
// handler is not copied on each raise (yet a handler may replace or clear its own member while
// it runs, and a host may copy the member), and the messages of one connection share its ID.
// A global operator new counts the allocations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/raise_event.h"
#include "messages/frame_buffer.h"
#include "messages/message_wire.h"
#include "server/inbound_queue.h"
#include "support/pump.h"
#include "support/raw_tcp.h"
#include "support/server_peers.h"
#include "tolvern/message.h"
#include "tolvern/server_socket.h"

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

// Out of line, so that the compiler does not pair an inlined free() with the operator new of a
// call site and warn about a mismatch that is not there.
[[gnu::noinline]] void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

using namespace tolvern;
using namespace tolvern::test;

namespace {

/// Allocations made while `fn` runs.
template <class Fn>
std::size_t AllocationsDuring(Fn&& fn) {
  const std::size_t before = allocations.load();
  fn();
  return allocations.load() - before;
}

TEST(EventRaise, AHandlerCapturingSeveralReferencesIsNotCopiedPerRaise) {
  int a = 0;
  int b = 0;
  int c = 0;
  std::function<void(int)> event = [&a, &b, &c](int v) {
    a += v;
    b += 2 * v;
    c += 3 * v;
  };
  detail::RaiseEvent(event, 1);  // the first raise may set the member up
  const std::size_t made = AllocationsDuring([&] {
    for (int i = 0; i < 1000; ++i) detail::RaiseEvent(event, 1);
  });
  EXPECT_EQ(made, 0u);
  EXPECT_EQ(a, 1001);
  EXPECT_EQ(c, 3003);
}

TEST(EventRaise, AHandlerMayReplaceOrClearItsOwnMemberAndACopyStaysUsable) {
  std::vector<std::string> calls;
  std::function<void(const std::string&)> event;
  const std::string kept(100, 'k');  // captured by value: freed too early, ASan would see it
  event = [&calls, &event, kept](const std::string& what) {
    event = [&calls](const std::string& w) { calls.push_back("second " + w); };
    calls.push_back("first " + what + " " + std::to_string(kept.size()));
  };
  detail::RaiseEvent(event, std::string("one"));
  detail::RaiseEvent(event, std::string("two"));
  const std::function<void(const std::string&)> copy = event;  // a host's copy of the member
  event = [&](const std::string&) { event = nullptr; };
  detail::RaiseEvent(event, std::string("three"));
  detail::RaiseEvent(event, std::string("unheard"));
  copy("four");
  EXPECT_EQ(calls, (std::vector<std::string>{"first one 100", "second two", "second four"}));
}

// A run of raises (the messages of one arrival) calls what the member holds at each raise, as
// separate raises do, whatever the handlers do to the member meanwhile.
TEST(EventRaise, ARunOfRaisesFollowsTheMemberAsItChanges) {
  std::vector<std::string> calls;
  std::function<void(const std::string&)> event;
  const std::string kept(100, 'k');  // captured by value: freed too early, ASan would see it
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> first = token;  // lives as long as the first callable
  event = [&calls, &event, kept, token](const std::string& what) {
    event = [&calls](const std::string& w) { calls.push_back("second " + w); };
    calls.push_back("first " + what + " " + std::to_string(kept.size()));
  };
  token.reset();
  std::function<void(const std::string&)> copy;
  {
    detail::RaiseRun<void(const std::string&)> raise;
    raise(event, std::string("one"));
    EXPECT_TRUE(first.expired()) << "a replaced callable outlived its raise";
    raise(event, std::string("two"));
    copy = event;  // a host's copy of the member: the same callable
    event = copy;
    raise(event, std::string("three"));
    event = [&](const std::string& w) {
      calls.push_back("third " + w);
      event = nullptr;
    };
    raise(event, std::string("four"));
    raise(event, std::string("unheard"));
    event = [&](const std::string& w) { calls.push_back("fourth " + w); };
    raise(event, std::string("five"));
  }
  copy("six");
  EXPECT_EQ(calls, (std::vector<std::string>{"first one 100", "second two", "second three",
                                             "third four", "fourth five", "second six"}));
  // A run over a member that stays the same copies nothing per raise.
  int count = 0;
  std::function<void(int)> counting = [&count](int v) { count += v; };
  detail::RaiseRun<void(int)> raise;
  raise(counting, 1);
  const std::size_t made = AllocationsDuring([&] {
    for (int i = 0; i < 1000; ++i) raise(counting, 1);
  });
  EXPECT_EQ(made, 0u);
  EXPECT_EQ(count, 1001);
}

TEST(EventRaise, RaiseMessagesAllocatesNothingPerMessage) {
  ServerWithPeers s;
  RawSocket peer = s.Connect();
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::size_t broadcasts = 0;
  s.server->SocketMSGReceive = [&count, &bytes, &broadcasts](const std::shared_ptr<CMessage>& m) {
    ++count;
    bytes += m->Message().size();
    broadcasts += m->Broadcast() ? 1 : 0;
  };
  peer.SendAll("<!010010warm up!>");
  ASSERT_TRUE(PumpUntil([] { return mglobal::QueuedMessageCount() == 1; }));
  s.server->RaiseMessages();

  std::string frames;
  for (int i = 0; i < 200; ++i) frames += "<!010010x!>";
  peer.SendAll(frames);
  ASSERT_TRUE(PumpUntil([] { return mglobal::QueuedMessageCount() == 200; }));
  const std::size_t made = AllocationsDuring([&] { s.server->RaiseMessages(); });
  EXPECT_EQ(count, 201u);
  EXPECT_LT(made, 10u) << "an allocation per raised message";
}

TEST(EventRaise, ReceivingShortMessagesAllocatesNothingOnceAFewWereReceived) {
  const detail::SharedText id = detail::ShareText("127.0.0.1:-15536");
  FrameBuffer buffer;
  std::vector<std::shared_ptr<CMessage>> out;
  out.reserve(200);
  std::string frames;
  for (int i = 0; i < 200; ++i) frames += "<!010010" + std::string(64, 'x') + "!>";
  buffer.Feed(frames, id, out);
  out.clear();  // the records go back to the thread's cache, their texts' room kept
  const std::size_t made = AllocationsDuring([&] {
    buffer.Feed(frames, id, out);
    out.clear();
  });
  EXPECT_LT(made, 10u) << "an allocation per received message";
}

TEST(EventRaise, TheMessagesOfAConnectionShareItsId) {
  const detail::SharedText id = detail::ShareText("127.0.0.1:-15536");  // beyond the short buffer
  FrameBuffer buffer;
  std::vector<std::shared_ptr<CMessage>> out;
  out.reserve(100);
  std::string frames;
  for (int i = 0; i < 100; ++i) frames += "<!010010x!>";
  const std::size_t made = AllocationsDuring([&] { buffer.Feed(frames, id, out); });
  ASSERT_EQ(out.size(), 100u);
  EXPECT_EQ(&out[0]->FromClient(), &out[99]->FromClient());
  EXPECT_EQ(out[99]->FromClient(), "127.0.0.1:-15536");
  EXPECT_LE(made, 110u) << "more than the record itself per message";

  // A copy shares it too; a record the host stamps gets its own.
  const CMessage copy = *out[0];
  EXPECT_EQ(&copy.FromClient(), &out[0]->FromClient());
  out[0]->FromClient("elsewhere");
  EXPECT_EQ(out[0]->FromClient(), "elsewhere");
  EXPECT_EQ(copy.FromClient(), "127.0.0.1:-15536");
}

}  // namespace
