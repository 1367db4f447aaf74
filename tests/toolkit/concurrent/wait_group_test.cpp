/*
 * Checks that waiting lasts until the count is back at zero and that the count cannot go below it.
 */
#include "toolkit/concurrent/wait_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using toolkit::concurrent::WaitGroup;

TEST(WaitGroupTest, WaitReturnsAfterEveryRoutineIsDone) {
  WaitGroup wg;
  wg.Wait();  // nothing counted: returns at once
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  // Counted before the threads start; otherwise Wait could find zero and return early.
  wg.Add(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      finished.fetch_add(1);
      wg.Done();
    });
  wg.Wait();
  EXPECT_EQ(finished.load(), 8);
  for (std::thread& t : threads) t.join();
}

TEST(WaitGroupTest, NegativeCountIsACallerFault) {
  WaitGroup wg;
  EXPECT_THROW(wg.Done(), std::logic_error);
}

}  // namespace
