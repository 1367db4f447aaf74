/*
 * Exercises a queue whose Pop hands back an optional and whose PopBatch appends to the caller's
 * vector; neither waits when the queue is empty. Single-threaded cases fix the order, counts and
 * release of values, and the last one mixes both ways of popping across threads.
 */
#include "toolkit/concurrent/sync_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

using toolkit::base::Any;
using toolkit::concurrent::SyncQueue;

TEST(SyncQueueTest, ValuesComeOutInPushOrder) {
  SyncQueue<> queue;
  EXPECT_FALSE(queue.Pop().has_value());
  queue.Push(Any(1));
  queue.Push(Any("two"));
  queue.Push(Any(3.0));
  EXPECT_EQ(queue.Count(), 3);
  EXPECT_EQ(queue.Pop(), Any(1));
  EXPECT_EQ(queue.Pop(), Any("two"));
  EXPECT_EQ(queue.Pop(), Any(3.0));
  EXPECT_FALSE(queue.Pop().has_value());
  EXPECT_EQ(queue.Count(), 0);
}

TEST(SyncQueueTest, PopBatchTakesAtMostMaxFromTheFrontInOrder) {
  SyncQueue<int> queue;
  for (int i = 0; i < 200; ++i) queue.Push(i);  // more than the queue keeps as spare nodes
  // The leading -1 shows that PopBatch appends: it pushes value i to index i + 1. The 200 values
  // leave in batches of 150, 50 and 0.
  std::vector<int> out{-1};
  EXPECT_EQ(queue.PopBatch(out, 150), 150u);
  EXPECT_EQ(queue.Count(), 50);
  EXPECT_EQ(queue.PopBatch(out, 150), 50u);
  EXPECT_EQ(queue.PopBatch(out, 150), 0u);
  ASSERT_EQ(out.size(), 201u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i) + 1], i);
  queue.Push(7);
  EXPECT_EQ(queue.Pop(), 7);
}

TEST(SyncQueueTest, ResetAndDestructionDropTheQueuedValues) {
  auto value = std::make_shared<int>(5);
  {
    SyncQueue<std::shared_ptr<int>> queue;
    queue.Push(value);
    queue.Push(value);
    // The pointer has three owners here, the local and two queued copies; Reset must bring it back
    // to one.
    queue.Reset();
    EXPECT_EQ(queue.Count(), 0);
    EXPECT_EQ(value.use_count(), 1);
    // Still queued when the scope ends, so the destructor has to release it.
    queue.Push(value);
  }
  EXPECT_EQ(value.use_count(), 1);
}

TEST(SyncQueueTest, MoveOnlyValues) {
  SyncQueue<std::unique_ptr<int>> queue;
  queue.Push(std::make_unique<int>(4));
  std::optional<std::unique_ptr<int>> out = queue.Pop();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(**out, 4);
}

// Every consumer, popping one by one or in batches, sees each producer's values in the
// order that producer pushed them, and every value comes out exactly once.
TEST(SyncQueueTest, ManyProducersAndConsumersKeepPerProducerOrder) {
  constexpr int kProducers = 4, kConsumers = 4, kEach = 20000;
  struct Item {
    int producer = 0;
    int seq = 0;
  };
  SyncQueue<Item> queue;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&queue, p] {
      for (int i = 0; i < kEach; ++i) queue.Push(Item{p, i});
    });
  std::vector<std::vector<int>> seen(kConsumers, std::vector<int>(kProducers, -1));
  std::vector<int> taken(kConsumers, 0);
  std::atomic<int> total{0};
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([&, c] {
      std::vector<Item> batch;
      // total grows only after a batch is checked, so consumers keep polling through empty moments
      // until 4 * 20000 = 80000 values are accounted for.
      while (total.load() < kProducers * kEach) {
        batch.clear();
        if (c % 2 == 0) {
          if (std::optional<Item> item = queue.Pop()) batch.push_back(*item);
        } else {
          queue.PopBatch(batch, 7);
        }
        if (batch.empty()) {
          std::this_thread::yield();
          continue;
        }
        for (const Item& item : batch) {
          // Strictly greater, so a value seen twice by one consumer fails as well as a reordered
          // one; gaps are fine, as other consumers take the rest.
          EXPECT_GT(item.seq, seen[c][item.producer]);
          seen[c][item.producer] = item.seq;
        }
        taken[c] += static_cast<int>(batch.size());
        total.fetch_add(static_cast<int>(batch.size()));
      }
    });
  for (std::thread& t : threads) t.join();
  int sum = 0;
  for (int n : taken) sum += n;
  EXPECT_EQ(sum, kProducers * kEach);
  EXPECT_EQ(queue.Count(), 0);
}

}  // namespace
