/*
 * Tasks are posted under a group key and must run in order and one at a time inside a group, while
 * separate groups may run side by side. The fixture repeats its cases for work types 1 and 2; the
 * standalone tests after it build their own executor or use the shared one. Configuration comes
 * first, then Start, then posts, then waits on counters, with gates holding tasks in place so that
 * a passing state can be observed. Tasks refer to test locals, so a test must see them finish
 * before those locals go away.
 */
#include "toolkit/concurrent/multi_group_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gate.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using toolkit::base::Any;
using toolkit::base::Error;
using toolkit::concurrent::DefaultWorkers;
using toolkit::concurrent::MultiGroupTask;
using toolkit::concurrent::MultiGroupTaskRec;
using toolkit::concurrent::NewMultiGroupTask;

// The highest value a counter reached.
class HighWater {
 public:
  // fetch_add returns the old value, so now counts the caller too. A failed exchange reloads seen,
  // and the loop ends as soon as another thread has recorded at least as much: with now at 3 and
  // seen at 1, a rival that stores 4 first ends it without a write.
  void Enter() {
    int now = active_.fetch_add(1) + 1;
    for (int seen = most_.load(); now > seen && !most_.compare_exchange_weak(seen, now);) {
    }
  }
  void Leave() { active_.fetch_sub(1); }
  int Active() const { return active_.load(); }
  int Most() const { return most_.load(); }

 private:
  std::atomic<int> active_{0}, most_{0};
};

// An executor of the given work type, stopped when the test ends.
class ExecutorTest : public testing::TestWithParam<int> {
 protected:
  // Only configures; each test calls Start itself, so it can still set limits first. Type 2 gets
  // floor 1 and ceiling 8, small enough for exact worker counts.
  void SetUp() override {
    executor_ = NewMultiGroupTask();
    executor_->ConfigWorkType(static_cast<std::uint8_t>(GetParam()));
    if (GetParam() == 2) {
      executor_->ConfigMinWork(1);
      executor_->ConfigMaxWork(8);
    }
  }
  void TearDown() override { executor_->Stop(); }

  std::shared_ptr<MultiGroupTask> executor_;
};

// Many posters, several groups: within a group the tasks never overlap and each poster's
// tasks run in the order it posted them.
TEST_P(ExecutorTest, GroupTasksRunInPostingOrderWithoutOverlap) {
  constexpr int kPosters = 4, kGroups = 6, kEach = 300;
  executor_->Start();
  struct GroupState {
    std::atomic<bool> running{false};
    std::vector<int> lastSeq = std::vector<int>(kPosters, -1);  // touched only by the group's own tasks
  };
  std::vector<GroupState> groups(kGroups);
  std::atomic<int> done{0}, overlaps{0}, outOfOrder{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        for (int g = 0; g < kGroups; ++g) {
          Error err = executor_->PostTaskArgs(Any("group-" + std::to_string(g)),
                                              [&groups, &done, &overlaps, &outOfOrder](MultiGroupTaskRec& rec) {
                                                GroupState& group = groups[*rec.Args[0].Get<int>()];
                                                // exchange returns the old flag, so true means
                                                // another task of this group is between here and the
                                                // store below.
                                                if (group.running.exchange(true)) overlaps.fetch_add(1);
                                                int poster = *rec.Args[1].Get<int>(), seq = *rec.Args[2].Get<int>();
                                                if (seq <= group.lastSeq[poster]) outOfOrder.fetch_add(1);
                                                group.lastSeq[poster] = seq;
                                                group.running.store(false);
                                                // Comes last, because the wait for 4 * 6 * 300 =
                                                // 7200 lets the test read the results and destroy
                                                // what the task refers to.
                                                done.fetch_add(1);
                                              },
                                              {Any(g), Any(p), Any(i)});
          EXPECT_FALSE(err) << err.Message();
        }
    });
  for (std::thread& t : posters) t.join();
  ASSERT_TRUE(test::WaitUntil([&] { return done.load() == kPosters * kGroups * kEach; })) << done.load();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(outOfOrder.load(), 0);
  EXPECT_EQ(executor_->TaskCnt(), 0);
  EXPECT_EQ(executor_->ChannelSize(), kGroups);
  // Posting to a group that has a channel makes none: one per group, plus the candidates
  // that were in flight at once.
  EXPECT_LE(executor_->ChannelObjCnt(), kGroups + kPosters);
}

// A task of group A waits until a task of group B has run: only possible in parallel.
TEST_P(ExecutorTest, DifferentGroupsRunInParallel) {
  executor_->Start();
  test::Gate bRan;
  std::atomic<bool> aSawB{false};
  // If A is taken first and nothing runs beside it, B cannot open the gate, and A stores false
  // after 10 seconds.
  ASSERT_FALSE(executor_->PostTaskFunc(Any("A"), [&] { aSawB = bRan.WaitFor(10s); }));
  ASSERT_FALSE(executor_->PostTaskFunc(Any("B"), [&] { bRan.Open(); }));
  // TaskCnt falls to zero when tasks are taken, not when they finish, so WorkerNum must be zero
  // too before aSawB is read.
  ASSERT_TRUE(test::WaitUntil([&] { return executor_->TaskCnt() == 0 && executor_->WorkerNum() == 0; }));
  EXPECT_TRUE(aSawB.load());
}

// The group's first task holds its drain, so the records behind it stay outstanding.
TEST_P(ExecutorTest, PerGroupQueueLimitRefusesWhileOtherGroupsAccept) {
  executor_->ConfigChannelMaxQueueSize(3);
  executor_->Start();
  test::Gate gate;
  std::atomic<int> ran{0};
  auto task = [&] {
    gate.Wait();
    ran.fetch_add(1);
  };
  ASSERT_FALSE(executor_->PostTaskFunc(Any("full"), task));
  // The first task has to be taken before the queue is filled; while still queued it would use one
  // of the three places, and the last post of the loop would be refused.
  ASSERT_TRUE(test::WaitUntil([&] { return executor_->WorkerNum() == 1 && executor_->TaskCnt() == 0; }));
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(executor_->PostTaskFunc(Any("full"), task)) << i;
  // One task is held and three are queued, so the fifth post is refused, and the refusal leaves
  // TaskCnt at 3.
  EXPECT_EQ(executor_->PostTaskFunc(Any("full"), task).Message(), "队列[full]超过堆积数量[3]！");
  EXPECT_EQ(executor_->PushFailCnt(), 1);
  EXPECT_EQ(executor_->TaskCnt(), 3);
  EXPECT_FALSE(executor_->PostTaskFunc(Any(7), task));
  gate.Open();
  EXPECT_TRUE(test::WaitUntil([&] { return ran.load() == 5; }));
}

// The tasks queued behind a held one keep WaitDrained waiting until they have been taken.
TEST_P(ExecutorTest, WaitDrainedReturnsOnceNoTaskIsLeft) {
  executor_->Start();
  // The deadline has already arrived, yet the result is true: an executor with nothing queued
  // counts as drained whatever the time.
  EXPECT_TRUE(executor_->WaitDrained(std::chrono::steady_clock::now()));
  test::Gate gate;
  std::atomic<int> ran{0};
  auto task = [&] {
    gate.Wait();
    ran.fetch_add(1);
  };
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(executor_->PostTaskFunc(Any("held"), task)) << i;
  EXPECT_FALSE(executor_->WaitDrained(std::chrono::steady_clock::now() + 50ms));
  std::atomic<bool> drained{false};
  std::thread waiter([&] { drained = executor_->WaitDrained(std::chrono::steady_clock::now() + 10s); });
  gate.Open();
  waiter.join();
  EXPECT_TRUE(drained.load());
  EXPECT_EQ(executor_->TaskCnt(), 0);
  // WaitDrained counts a task as gone once it is taken, so the last one may still be using gate
  // and ran.
  EXPECT_TRUE(test::WaitUntil([&] { return ran.load() == 4; }));
}

// A refusal because of Stop is not a push failure, unlike one from a full queue, and it leaves the
// task count alone. Stop brings both worker counts to zero before it returns, and Start revives
// the same executor.
TEST_P(ExecutorTest, PostAfterStopIsRefusedAndCountsNothing) {
  executor_->Start();
  std::atomic<bool> ran{false};
  ASSERT_FALSE(executor_->PostTaskFunc(Any("g"), [&] { ran = true; }));
  ASSERT_TRUE(test::WaitUntil([&] { return ran.load(); }));
  executor_->Stop();
  EXPECT_EQ(executor_->WorkerNum(), 0);
  EXPECT_EQ(executor_->PoolWorkNum(), 0);
  const std::int32_t before = executor_->TaskCnt();
  EXPECT_EQ(executor_->PostTaskFunc(Any("g"), [] {}).Message(), "[停止工作]不能压入任务");
  EXPECT_EQ(executor_->TaskCnt(), before);
  EXPECT_EQ(executor_->PushFailCnt(), 0);

  executor_->Start();  // and it works again
  std::atomic<bool> again{false};
  ASSERT_FALSE(executor_->PostTaskFunc(Any("g"), [&] { again = true; }));
  EXPECT_TRUE(test::WaitUntil([&] { return again.load(); }));
}

// A drain that is running when Stop begins goes on, and tells its tasks.
TEST_P(ExecutorTest, TasksDrainedAfterStopCarryTheStopError) {
  executor_->Start();
  test::Gate gate;
  std::mutex mu;
  std::vector<std::string> errors;
  auto record = [&](MultiGroupTaskRec& rec) {
    std::lock_guard<std::mutex> guard(mu);
    errors.push_back(rec.err ? rec.err.Message() : "none");
  };
  // This record is taken before Stop begins, so it carries no error even though its body finishes
  // afterwards.
  ASSERT_FALSE(executor_->PostTaskArgs(Any("g"),
                                       [&](MultiGroupTaskRec& rec) {
                                         gate.Wait();
                                         record(rec);
                                       },
                                       {}));
  ASSERT_TRUE(test::WaitUntil([&] { return executor_->WorkerNum() == 1 && executor_->TaskCnt() == 0; }));
  ASSERT_FALSE(executor_->PostTaskArgs(Any("g"), record, {}));
  ASSERT_FALSE(executor_->PostTaskArgs(Any("g"), record, {}));
  // Stop waits for the running drain, which waits for the gate, so calling it on this thread would
  // deadlock.
  std::thread stopper([&] { executor_->Stop(); });
  // Opening the gate earlier could let the two queued records drain before the stop is in force,
  // and they would report none.
  ASSERT_TRUE(test::WaitUntil([&] { return executor_->IsTerminated(); }));
  gate.Open();
  stopper.join();
  // Read without the mutex: Stop returned only after the drain had appended its last entry.
  EXPECT_EQ(errors, (std::vector<std::string>{"none", "[工作停止]请勿执行耗时操作", "[工作停止]请勿执行耗时操作"}));
}

TEST_P(ExecutorTest, StopWithNothingQueuedReturns) {
  executor_->Start();
  if (GetParam() == 2) {
    ASSERT_TRUE(test::WaitUntil([&] { return executor_->PoolWorkNum() == 2; }));
  }
  executor_->Stop();
  EXPECT_EQ(executor_->PoolWorkNum(), 0);
  EXPECT_EQ(executor_->WorkerNum(), 0);
  NewMultiGroupTask()->Stop();  // never started
}

TEST_P(ExecutorTest, ThrowingTaskIsRecordedAndTheDrainGoesOn) {
  const int workType = GetParam();
  test::ExpectInChildProcess([workType] {
    auto executor = NewMultiGroupTask();
    executor->ConfigWorkType(static_cast<std::uint8_t>(workType));
    std::mutex mu;
    std::vector<int> ran;
    auto step = [&](int n) {
      // n is copied because step's parameter is gone when the task runs; mu and ran outlive the
      // task and are shared.
      return [&, n] {
        std::lock_guard<std::mutex> guard(mu);
        ran.push_back(n);
        // Thrown after the push, so 2 is in ran; unwinding releases the lock, without which task 3
        // would block.
        if (n == 2) throw std::runtime_error("task 2 failed");
      };
    };
    executor->Start();
    for (int n = 1; n <= 3; ++n) EXPECT_FALSE(executor->PostTaskFunc(Any("g"), step(n)));
    bool drained = test::WaitUntil([&] {
      std::lock_guard<std::mutex> guard(mu);
      return ran.size() == 3;
    });
    executor->Stop();
    if (!drained || ran != std::vector<int>{1, 2, 3}) return test::Fail("tasks did not all run in order");
    if (test::ReadFailureDump(1).find("]:task 2 failed\r\n") == std::string::npos) return test::Fail("no failure dump");
    return true;
  });
}

INSTANTIATE_TEST_SUITE_P(WorkTypes, ExecutorTest, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& info) { return "Type" + std::to_string(info.param); });

// Retired channels leave ChannelSize, but their objects stay available: posting to group a again
// raises the size to 1 and creates no object.
TEST(ExecutorIdleTest, IdleChannelsAreRetiredAndTheGroupWorksAgain) {
  auto executor = NewMultiGroupTask();
  executor->ConfigWorkType(1);
  executor->ConfigFreeChannelTimeout(0.2);
  executor->Start();
  std::atomic<int> ran{0};
  for (const char* group : {"a", "b"}) ASSERT_FALSE(executor->PostTaskFunc(Any(group), [&] { ran.fetch_add(1); }));
  ASSERT_TRUE(test::WaitUntil([&] { return ran.load() == 2; }));
  EXPECT_EQ(executor->ChannelSize(), 2);
  ASSERT_TRUE(test::WaitUntil([&] { return executor->ChannelSize() == 0; }));
  // The message is written once the pass has retired every channel, just after the count.
  EXPECT_TRUE(test::WaitUntil([&] {
    return executor->LatestCleanupMsg().find("]清理[2]没有使用的通道") != std::string::npos;
  })) << executor->LatestCleanupMsg();
  const std::int32_t objects = executor->ChannelObjCnt();

  ASSERT_FALSE(executor->PostTaskFunc(Any("a"), [&] { ran.fetch_add(1); }));
  EXPECT_TRUE(test::WaitUntil([&] { return ran.load() == 3; }));
  EXPECT_EQ(executor->ChannelSize(), 1);
  EXPECT_EQ(executor->ChannelObjCnt(), objects);  // a retired channel was reused
  executor->Stop();
}

// With a ceiling of 2 the polling dispatcher runs at most one channel routine.
TEST(ExecutorWorkType1Test, CeilingOfTwoDrainsOneChannelAtATime) {
  auto executor = NewMultiGroupTask();
  executor->ConfigWorkType(1);
  executor->ConfigMaxWork(2);
  executor->Start();
  HighWater routines;
  std::atomic<int> ran{0};
  for (int g = 0; g < 4; ++g)
    for (int i = 0; i < 3; ++i)
      ASSERT_FALSE(executor->PostTaskFunc(Any(g), [&] {
        routines.Enter();
        std::this_thread::sleep_for(5ms);  // room for a second routine, if one were started
        routines.Leave();
        ran.fetch_add(1);
      }));
  ASSERT_TRUE(test::WaitUntil([&] { return ran.load() == 12; }));
  EXPECT_EQ(routines.Most(), 1);
  executor->Stop();
}

// Floor 1 and ceiling 8: two fixed pool workers at start, and never more than eight
// groups draining at once however many are ready.
TEST(ExecutorWorkType2Test, PoolStartsTwoWorkersAndGrowsToEightAtMost) {
  auto executor = NewMultiGroupTask();
  executor->ConfigWorkType(2);
  executor->ConfigMinWork(1);
  executor->ConfigMaxWork(8);
  executor->Start();
  ASSERT_TRUE(test::WaitUntil([&] { return executor->PoolWorkNum() == 2; }));

  test::Gate gate;
  HighWater draining;
  std::atomic<int> ran{0};
  // The tasks block, so the first eight groups fill the workers one by one and the last four stay
  // queued. The wait after each post expects 1, 2 and so on up to 8 active, then stays at 8: for g
  // = 10, min(11, 8) is already met.
  for (int g = 0; g < 12; ++g) {
    ASSERT_FALSE(executor->PostTaskFunc(Any(g), [&] {
      draining.Enter();
      gate.Wait();
      draining.Leave();
      ran.fetch_add(1);
    }));
    // Each post grows the pool only when every worker is busy: let this one start first.
    test::WaitUntil([&] { return draining.Active() == std::min(g + 1, 8); }, 2s);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return draining.Active() == 8; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(draining.Active(), 8);
  EXPECT_EQ(executor->PoolWorkNum(), 8);
  gate.Open();
  ASSERT_TRUE(test::WaitUntil([&] { return ran.load() == 12; }));
  EXPECT_EQ(draining.Most(), 8);
  executor->Stop();
  EXPECT_EQ(executor->PoolWorkNum(), 0);
}

TEST(DefaultWorkersTest, OneConfiguredRunningExecutorForTheProcess) {
  std::vector<MultiGroupTask*> seen(4);
  std::vector<std::thread> callers;
  // The callers race for the first use; each writes its own element, so seen needs no lock.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { seen[i] = &DefaultWorkers(); });
  for (std::thread& t : callers) t.join();
  for (MultiGroupTask* executor : seen) EXPECT_EQ(executor, seen[0]);
  MultiGroupTask& executor = DefaultWorkers();
  EXPECT_EQ(&executor, seen[0]);
  EXPECT_EQ(executor.GetWorkType(), 1);
  EXPECT_EQ(executor.MaxWork(), 128);
  EXPECT_EQ(executor.MinWork(), 20);
  EXPECT_EQ(executor.ChannelMaxQueueSize(), 8192);
  std::atomic<bool> ran{false};
  // Accepted without a Start here, since the shared executor is already running; it is not stopped
  // either, as it belongs to the whole process.
  ASSERT_FALSE(executor.PostTaskFunc(Any("default"), [&] { ran = true; }));
  EXPECT_TRUE(test::WaitUntil([&] { return ran.load(); }));
}

}  // namespace
