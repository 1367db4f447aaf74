/*
 * Exercises a bounded channel and the ticker its receivers can wait on at the same time. Values
 * cross threads through Send and Receive; ReceiveOrTick returns either a value or, as an empty
 * optional, a tick that has fallen due. The ticker's own test passes in the time instead of
 * sleeping.
 */
#include "toolkit/concurrent/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "test_support.h"
#include "toolkit/concurrent/ticker.h"

namespace {

using namespace std::chrono_literals;
using toolkit::concurrent::Chan;
using toolkit::concurrent::Ticker;

TEST(TickerTest, MissedTicksCollapseIntoOnePendingTick) {
  Ticker ticker(10ms);
  const auto start = Ticker::Clock::now();
  // Nothing is due at the start: the first tick comes one period later.
  EXPECT_FALSE(ticker.TryTake(start));
  const auto late = start + 55ms;  // five ticks have passed
  EXPECT_TRUE(ticker.TryTake(late));
  EXPECT_FALSE(ticker.TryTake(late));
  EXPECT_GT(ticker.NextTick(), late);
  EXPECT_LE(ticker.NextTick(), late + 10ms);
}

TEST(ChanTest, SendWaitsForRoomAndValuesKeepTheirOrder) {
  Chan<int> chan(2);
  chan.Send(1);
  chan.Send(2);
  std::atomic<bool> thirdSent{false};
  std::thread sender([&] {
    chan.Send(3);
    thirdSent = true;
  });
  // Makes room for the third value. Whether the sender is already blocked by now or has yet to
  // call Send, the outcome is the same.
  EXPECT_EQ(chan.Receive(), 1);
  sender.join();
  EXPECT_TRUE(thirdSent);
  EXPECT_EQ(chan.Receive(), 2);
  EXPECT_EQ(chan.Receive(), 3);
  EXPECT_EQ(chan.Size(), 0u);
}

TEST(ChanTest, SendUnlessGivesUpOnAFullChannel) {
  Chan<int> chan(1);
  chan.Send(1);
  int checks = 0;
  // The channel stays full, so the condition is asked again after each wait of 1 ms and ends the
  // attempt at its third call. The value 2 must not be queued: the receives below get 1 and then
  // 4.
  EXPECT_FALSE(chan.SendUnless(
      2, [&] { return ++checks == 3; }, 1ms));
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(chan.Receive(), 1);
  EXPECT_TRUE(chan.SendUnless(
      4, [] { return true; }, 1ms));  // room: no check needed
  EXPECT_EQ(chan.Receive(), 4);
}

// Waiters sharing one ticker: every tick reaches one of them, never all of them.
TEST(ChanTest, EachTickGoesToOneWaiter) {
  constexpr int kWaiters = 4;
  Chan<int> chan(16);
  Ticker ticker(20ms);
  std::atomic<int> ticks{0};
  std::vector<std::thread> waiters;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kWaiters; ++i)
    waiters.emplace_back([&] {
      while (!chan.ReceiveOrTick(ticker).has_value()) ticks.fetch_add(1);
    });
  ASSERT_TRUE(test::WaitUntil([&] { return ticks.load() >= 3; }));
  // One value per waiter: each leaves its loop with the value it gets, so the joins can return.
  for (int i = 0; i < kWaiters; ++i) chan.Send(i);
  for (std::thread& t : waiters) t.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // One ticker yields at most this many ticks in the elapsed time; if every waiter saw each tick,
  // the count would be about four times as high.
  EXPECT_LE(ticks.load(), elapsed / 20ms + 1);
}

TEST(ChanTest, ValueWaitingBeforeADueTickIsReceivedFirst) {
  Chan<int> chan(1);
  Ticker ticker(1ms);
  // Lets a tick fall due, so that value and tick are both ready at the first call.
  std::this_thread::sleep_for(5ms);
  chan.Send(7);
  EXPECT_EQ(chan.ReceiveOrTick(ticker), 7);
  // The tick was put off, not lost.
  EXPECT_FALSE(chan.ReceiveOrTick(ticker).has_value());
}

}  // namespace
