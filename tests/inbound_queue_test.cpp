// The thread's inbound queue on its own: the order a batch gives out (arrival order, connections
// in turn once one has a backlog), what a batch leaves for the next, batches made inside a
// batch, drops while a batch lives, and the pending counts.
#include "server/inbound_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tolvern/message.h"

using namespace tolvern;
using namespace tolvern::mglobal;

namespace {

const char kEndpointA = 'A';
const char kEndpointB = 'B';

std::shared_ptr<InboundSource> Source(const void* owner = &kEndpointA,
                                      std::shared_ptr<PendingCount> pending = nullptr) {
  return std::make_shared<InboundSource>(owner, std::move(pending));
}

void Queue(const std::shared_ptr<InboundSource>& source, const std::string& text,
           int64_t cost = 0) {
  auto message = std::make_shared<CMessage>();
  message->Message(text);
  QueueMessage(source, std::move(message), cost);
}

/// Up to `most` texts of `batch`, in the order it gives them out.
std::vector<std::string> Take(RaiseBatch& batch, std::size_t most = SIZE_MAX) {
  std::vector<std::string> texts;
  for (TakenMessage taken; texts.size() < most && batch.Next(taken);)
    texts.push_back(taken.message->Message());
  return texts;
}

std::vector<std::string> TakeBatch(std::size_t most = SIZE_MAX) {
  RaiseBatch batch;
  return Take(batch, most);
}

using Texts = std::vector<std::string>;

// Each test runs on a thread of its own: the queue is the thread's.
template <class F>
void OnNewThread(F f) {
  std::thread(f).join();
}

TEST(InboundQueue, ArrivalOrderAcrossConnectionsAndOneQueuePerThread) {
  OnNewThread([] {
    const auto a = Source(), b = Source(&kEndpointB);
    Queue(a, "a1");
    Queue(b, "b1");
    Queue(a, "a2");
    OnNewThread([] { EXPECT_EQ(QueuedMessageCount(), 0u); });  // another thread's
    EXPECT_EQ(QueuedMessageCount(), 3u);
    EXPECT_EQ(TakeBatch(), (Texts{"a1", "b1", "a2"}));
    EXPECT_EQ(QueuedMessageCount(), 0u);
    EXPECT_EQ(TakeBatch(), Texts{});
  });
}

// Behind one connection's backlog the others take turns with it, one message each, each
// connection's messages still in their order.
TEST(InboundQueue, ABacklogMakesTheConnectionsTakeTurns) {
  OnNewThread([] {
    const auto flooder = Source(), first = Source(), second = Source(&kEndpointB);
    for (std::size_t i = 0; i < kBacklog + 10; ++i) Queue(flooder, "f" + std::to_string(i));
    Queue(first, "x1");
    Queue(first, "x2");
    Queue(second, "y1");
    const Texts got = TakeBatch();
    ASSERT_EQ(got.size(), kBacklog + 13);
    EXPECT_EQ(Texts(got.begin(), got.begin() + 6), (Texts{"f0", "x1", "y1", "f1", "x2", "f2"}));
    for (std::size_t i = 6; i < got.size(); ++i) EXPECT_EQ(got[i], "f" + std::to_string(i - 3));
  });
}

// What a batch does not give out waits first for the next one, which goes on with the
// connection whose turn was next; what arrived meanwhile comes after.
TEST(InboundQueue, WhatABatchLeavesComesFirstAndTheTurnsGoOn) {
  OnNewThread([] {
    const auto flooder = Source(), other = Source();
    for (std::size_t i = 0; i < kBacklog + 10; ++i) Queue(flooder, "f" + std::to_string(i));
    Queue(other, "o1");
    Queue(other, "o2");
    {
      RaiseBatch batch;
      EXPECT_EQ(Take(batch, 3), (Texts{"f0", "o1", "f1"}));
      Queue(other, "o3");  // after the batch was made: not its own
    }
    EXPECT_EQ(TakeBatch(4), (Texts{"o2", "f2", "o3", "f3"}));
    EXPECT_EQ(QueuedMessageCount(), kBacklog + 10 - 4);

    // Without a backlog, what was left comes first, then the arrival order.
    OnNewThread([] {
      const auto a = Source(), b = Source();
      Queue(a, "a1");
      Queue(b, "b1");
      Queue(a, "a2");
      {
        RaiseBatch batch;
        EXPECT_EQ(Take(batch, 1), Texts{"a1"});
        Queue(b, "b2");
      }
      EXPECT_EQ(TakeBatch(), (Texts{"b1", "a2", "b2"}));
    });
  });
}

// A batch made inside a batch (RaiseMessages in a handler) takes only what arrived since the
// outer one was made, and from a connection only once nothing it sent earlier waits.
TEST(InboundQueue, ABatchInsideABatchTakesOnlyNewArrivalsOfConnectionsWithNothingOlderWaiting) {
  OnNewThread([] {
    const auto a = Source(), b = Source(), c = Source();
    Queue(a, "a1");
    Queue(a, "a2");
    Queue(c, "c1");
    RaiseBatch outer;
    EXPECT_EQ(Take(outer, 1), Texts{"a1"});
    Queue(b, "b1");
    Queue(a, "a3");  // behind a2, which the outer batch holds
    Queue(b, "b2");
    {
      RaiseBatch inner;
      EXPECT_EQ(Take(inner), (Texts{"b1", "b2"}));
    }
    EXPECT_EQ(Take(outer), (Texts{"a2", "c1"}));
    EXPECT_EQ(TakeBatch(), Texts{"a3"});
  });
}

// An endpoint that closes drops its connections' waiting messages, but not those a living batch
// took; a close kept back to tell goes with them.
TEST(InboundQueue, DropsLeaveWhatALivingBatchTookAndTheOtherEndpoints) {
  OnNewThread([] {
    const auto a = Source(&kEndpointA), b = Source(&kEndpointB), late = Source(&kEndpointA);
    Queue(a, "a1");
    Queue(b, "b1");
    Queue(a, "a2");
    RaiseBatch batch;
    EXPECT_EQ(Take(batch, 1), Texts{"a1"});
    Queue(a, "a3");
    Queue(late, "late");
    late->closeToTell = true;
    DropQueuedMessages(&kEndpointA);
    EXPECT_FALSE(late->closeToTell);
    EXPECT_EQ(late->Waiting(), 0u);
    EXPECT_EQ(QueuedMessageCount(), 2u);
    EXPECT_EQ(Take(batch), (Texts{"b1", "a2"}));
  });
}

// Floods that come and go reuse the queue's storage: what comes after is whole and in order.
TEST(InboundQueue, FloodAfterFloodArrivesWholeAndInOrder) {
  OnNewThread([] {
    const auto a = Source(), b = Source();
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 10000; ++i) Queue(i % 3 ? a : b, (i % 3 ? "a" : "b") + std::to_string(i));
      const Texts got = TakeBatch();
      ASSERT_EQ(got.size(), 10000u);
      int last[2] = {-1, -1};
      for (const std::string& text : got) {
        int& before = last[text[0] == 'a' ? 0 : 1];
        const int now = std::stoi(text.substr(1));
        EXPECT_GT(now, before);
        before = now;
      }
      EXPECT_EQ(QueuedMessageCount(), 0u);
      // A few after it, one by one.
      Queue(a, "one");
      EXPECT_EQ(TakeBatch(), Texts{"one"});
      Queue(b, "two");
      Queue(a, "three");
      EXPECT_EQ(TakeBatch(), (Texts{"two", "three"}));
    }
  });
}

TEST(InboundQueue, PendingCountsFollowWhatWaitsAndResumeBelowTheirMark) {
  OnNewThread([] {
    const auto total = std::make_shared<PendingCount>();
    const auto countA = std::make_shared<PendingCount>(total);
    const auto countB = std::make_shared<PendingCount>(total);
    const auto a = Source(&kEndpointA, countA), b = Source(&kEndpointA, countB);
    Queue(a, "a1", 100);
    Queue(a, "a2", 100);
    Queue(b, "b1", 50);
    EXPECT_EQ(countA->Bytes(), 200);
    EXPECT_EQ(total->Bytes(), 250);
    EXPECT_EQ(total->Holders(), 2);
    int resumed = 0;
    countA->ResumeBelow(150, [&]() noexcept { ++resumed; });
    EXPECT_EQ(resumed, 0);
    EXPECT_EQ(TakeBatch(1), Texts{"a1"});
    EXPECT_EQ(resumed, 1);  // below the mark: told once
    EXPECT_EQ(countA->Bytes(), 100);
    DropQueuedMessages(&kEndpointA);
    EXPECT_EQ(total->Bytes(), 0);
    EXPECT_EQ(total->Holders(), 0);
  });
}

}  // namespace
