/*
 * Checks two containers made for sharing: a map whose LoadOrStore keeps the first value stored
 * under a key, and a pool that hands out spare objects before making new ones. LoadOrStore returns
 * the value now in the map and whether it was there already, which tells racing callers whose
 * value won. The pool's factory counts its calls, so reuse shows as a count that stands still.
 */
#include "toolkit/concurrent/concurrent_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "toolkit/base/any.h"
#include "toolkit/concurrent/object_pool.h"

namespace {

using toolkit::base::Any;
using toolkit::base::AnyHash;
using toolkit::concurrent::ConcurrentMap;
using toolkit::concurrent::ObjectPool;

TEST(ConcurrentMapTest, LoadOrStoreStoresOnceAndRangeMayDelete) {
  ConcurrentMap<Any, int, AnyHash> map;
  EXPECT_EQ(map.LoadOrStore(Any("a"), 1), std::make_pair(1, false));
  EXPECT_EQ(map.LoadOrStore(Any("a"), 2), std::make_pair(1, true));
  EXPECT_EQ(map.LoadOrStore(Any(std::int16_t{5}), 3), std::make_pair(3, false));
  EXPECT_EQ(map.LoadOrStore(Any(5), 4), std::make_pair(4, false));  // int32 5 is another key
  EXPECT_EQ(map.Load(Any("a")), 1);
  EXPECT_FALSE(map.Load(Any("b")).has_value());

  std::map<std::string, int> seen;
  map.Range([&](const Any& key, int value) {
    // The type name is needed in the key: int16 5 and int32 5 both print "5" and would fall
    // together.
    seen[key.TypeName() + ":" + key.DefaultText()] = value;
    // Deleting from inside the callback would hang if Range held a lock that Delete needs, and
    // must not make Range miss the remaining keys.
    map.Delete(key);
    return true;
  });
  EXPECT_EQ(seen, (std::map<std::string, int>{{"string:a", 1}, {"int16:5", 3}, {"int32:5", 4}}));
  EXPECT_FALSE(map.Load(Any("a")).has_value());
}

TEST(ConcurrentMapTest, RacingLoadOrStoreAgreesOnOneValue) {
  ConcurrentMap<int, std::shared_ptr<int>> map;
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<int>> got(kThreads);
  std::atomic<int> stored{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread offers a pointer of its own, so equal pointers at the end prove that all were
      // given the one stored.
      auto [value, loaded] = map.LoadOrStore(42, std::make_shared<int>(t));
      if (!loaded) stored.fetch_add(1);
      got[t] = value;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(stored.load(), 1);
  for (const auto& v : got) EXPECT_EQ(v, got[0]);
}

TEST(ObjectPoolTest, ReusesSparesAndKeepsAtMostMaxIdle) {
  int made = 0;
  ObjectPool<int> pool([&] { return std::make_shared<int>(++made); }, 2);
  std::shared_ptr<int> a = pool.Get(), b = pool.Get(), c = pool.Get();
  EXPECT_EQ(made, 3);
  pool.Put(a);
  pool.Put(b);
  pool.Put(c);
  EXPECT_EQ(pool.IdleCount(), 2u);
  // Two spares were already kept, so the third Put dropped its reference and only the test's own
  // is left.
  EXPECT_EQ(c.use_count(), 1);  // let go
  // The results are not put back, so these two calls use up both spares and the next Get has to
  // call the factory.
  pool.Get();
  pool.Get();
  EXPECT_EQ(made, 3);
  pool.Get();
  EXPECT_EQ(made, 4);
}

}  // namespace
