#include "toolkit/concurrent/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "gate.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using toolkit::base::Any;
using toolkit::concurrent::NewTaskPool;
using toolkit::concurrent::TaskPool;
using toolkit::concurrent::TaskWorker;

using test::Gate;

TEST(TaskPoolTest, NewPoolDefaults) {
  auto pool = NewTaskPool(0);
  EXPECT_EQ(pool->MaxCache(), 1024);
  EXPECT_EQ(pool->TaskChanCapacity(), 4096u);
  EXPECT_EQ(pool->WorkMin.load(), 8);
  EXPECT_EQ(pool->WorkMax.load(), 1024);
  EXPECT_EQ(pool->WorkNum(), 0);
  EXPECT_EQ(NewTaskPool(3)->TaskChanCapacity(), 12u);
}

TEST(TaskPoolTest, TasksRunWithTheirArgumentsAndWorker) {
  auto pool = NewTaskPool(16);
  pool->WorkMin = 1;
  pool->RunMinWorkers();
  std::atomic<int> sum{0};
  std::atomic<std::uint64_t> routine{0};
  for (int i = 1; i <= 10; ++i)
    ASSERT_TRUE(pool->PostTask(
        [&](TaskWorker& worker, std::span<const Any> args) {
          sum.fetch_add(*args[0].Get<int>() * *args[1].Get<int>());
          routine = worker.RoutineID;
          EXPECT_EQ(worker.Owner, pool.get());
        },
        {Any(i), Any(2)}));
  ASSERT_TRUE(test::WaitUntil([&] { return sum.load() == 110; }));
  EXPECT_NE(routine.load(), 0u);
  pool->Close();
  EXPECT_EQ(pool->WorkNum(), 0);
  EXPECT_FALSE(pool->PostTask([](TaskWorker&, std::span<const Any>) {}));
}

TEST(TaskPoolTest, MinWorkersStartsFloorPlusOneFixedWorkersWithinTheCeiling) {
  struct Case {
    std::int32_t min, max, expected;
  };
  for (Case c : {Case{1, 8, 2}, Case{1, 1, 1}, Case{3, 8, 4}}) {
    auto pool = NewTaskPool(4);
    pool->WorkMin = c.min;
    pool->WorkMax = c.max;
    pool->RunMinWorkers();
    EXPECT_TRUE(test::WaitUntil([&] { return pool->WorkNum() == c.expected; })) << c.min << "/" << c.max;
    std::this_thread::sleep_for(50ms);  // a refused worker would have registered by now
    EXPECT_EQ(pool->WorkNum(), c.expected) << c.min << "/" << c.max;
    pool->Close();
  }
}

// Every post that finds all workers busy adds one elastic worker, up to the ceiling; once
// idle, the elastic surplus drains away one worker per tick down to the floor, and no further.
TEST(TaskPoolTest, GrowsOnePerBusyPostUpToTheCeilingAndShrinksToTheFloor) {
  auto pool = NewTaskPool(8);
  pool->WorkMin = 1;
  pool->WorkMax = 3;
  Gate gate;
  std::atomic<int> done{0};
  auto blocked = [&](TaskWorker&, std::span<const Any>) {
    gate.Wait();
    done.fetch_add(1);
  };
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(pool->PostTask(blocked));
    ASSERT_TRUE(test::WaitUntil([&] { return pool->BusyCnt.load() == i; })) << i;
    EXPECT_EQ(pool->WorkNum(), i);
  }
  ASSERT_TRUE(pool->PostTask(blocked));  // all three busy, at the ceiling: no fourth worker
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pool->WorkNum(), 3);
  gate.Open();
  ASSERT_TRUE(test::WaitUntil([&] { return done.load() == 4; }));

  // Down to the floor once the last stop marker is received; the next tick lets no worker go.
  ASSERT_TRUE(test::WaitUntil([&] { return pool->WorkNum() == 1 && pool->TaskPop.load() == pool->TaskPush.load(); }));
  const std::int64_t pushed = pool->TaskPush.load();
  const std::int64_t ticks = pool->IdleTicks.load();
  ASSERT_TRUE(test::WaitUntil([&] { return pool->IdleTicks.load() > ticks; }));
  EXPECT_EQ(pool->TaskPush.load(), pushed);
  EXPECT_EQ(pool->WorkNum(), 1);
  pool->Close();
  EXPECT_EQ(pool->TaskPop.load(), pool->TaskPush.load());
}

TEST(TaskPoolTest, TaskQueuedAtCloseIsReceivedAndDropped) {
  auto pool = NewTaskPool(4);
  pool->WorkMin = 0;
  pool->WorkMax = 1;
  pool->RunMinWorkers();
  Gate gate;
  std::atomic<bool> lateRan{false};
  ASSERT_TRUE(pool->PostTask([&](TaskWorker&, std::span<const Any>) { gate.Wait(); }));
  ASSERT_TRUE(test::WaitUntil([&] { return pool->BusyCnt.load() == 1; }));
  ASSERT_TRUE(pool->PostTask([&](TaskWorker&, std::span<const Any>) { lateRan = true; }));
  std::thread closer([&] { pool->Close(); });
  ASSERT_TRUE(test::WaitUntil([&] { return pool->TaskPush.load() == 3; }));  // two tasks, one marker
  gate.Open();
  closer.join();
  EXPECT_FALSE(lateRan);
  EXPECT_EQ(pool->TaskPop.load(), 3);
  EXPECT_EQ(pool->WorkNum(), 0);
}

// Workers still starting while Close runs either get a marker or are refused: Close
// returns either way.
TEST(TaskPoolTest, CloseRacingWorkerStartsNeverHangs) {
  for (int round = 0; round < 50; ++round) {
    auto pool = NewTaskPool(2);
    pool->WorkMin = 3;
    pool->RunMinWorkers();
    pool->Close();
    EXPECT_EQ(pool->WorkNum(), 0);
  }
}

TEST(TaskPoolTest, ThrowingTaskEndsItsWorkerAndIsRecorded) {
  test::ExpectInChildProcess([] {
    auto pool = NewTaskPool(4);
    pool->WorkMin = 0;
    pool->RunMinWorkers();
    if (!test::WaitUntil([&] { return pool->WorkNum() == 1; })) return test::Fail("no fixed worker");
    pool->PostTask([](TaskWorker&, std::span<const Any>) { throw std::runtime_error("task failed"); });
    if (!test::WaitUntil([&] { return pool->WorkNum() == 0; })) return test::Fail("worker did not end");
    // The worker has left; its recovery may still be writing.
    if (!test::WaitUntil([] { return test::ReadFailureDump(1).find("]:task failed\r\n") != std::string::npos; }))
      return test::Fail("no failure dump");
    std::atomic<bool> ran{false};
    pool->PostTask([&](TaskWorker&, std::span<const Any>) { ran = true; });  // finds no worker: starts one
    if (!test::WaitUntil([&] { return ran.load(); })) return test::Fail("next task did not run");
    pool->Close();
    return true;
  });
}

}  // namespace
