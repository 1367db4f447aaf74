/*
 * Checks that a list can grow while it is being walked, from inside the callback or from other
 * threads.
 */
#include "toolkit/concurrent/safe_list.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using toolkit::concurrent::SafeList;

TEST(SafeListTest, ForEachVisitsInOrderAndMayAddToTheSameList) {
  SafeList<int> list;
  for (int v : {1, 2, 3}) list.Add(v);
  std::vector<int> firstPass;
  list.ForEach([&](int v) {
    firstPass.push_back(v);
    // Must neither deadlock nor lengthen the running pass: 10, 20 and 30 show up only in the
    // second.
    list.Add(v * 10);
  });
  EXPECT_EQ(firstPass, (std::vector<int>{1, 2, 3}));
  std::vector<int> secondPass;
  list.ForEach([&](int v) { secondPass.push_back(v); });
  EXPECT_EQ(secondPass, (std::vector<int>{1, 2, 3, 10, 20, 30}));
}

TEST(SafeListTest, AddAndForEachFromManyThreads) {
  SafeList<int> list;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&list, t] {
      for (int i = 0; i < 2000; ++i) {
        list.Add(t);
        // Walks overlap the other threads' adds, which must lose nothing: 4 * 2000 = 8000.
        if (i % 100 == 0) list.ForEach([](int) {});
      }
    });
  for (std::thread& t : threads) t.join();
  int count = 0;
  list.ForEach([&](int) { ++count; });
  EXPECT_EQ(count, 8000);
}

}  // namespace
