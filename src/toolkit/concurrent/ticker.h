// Ticker: ticks at a fixed period on the steady clock, for loops that wait for work or a
// tick, whichever comes first (Chan::ReceiveOrTick).
//
// The period must be above zero. It holds at most one undelivered tick: ticks that nobody takes while one is pending are
// dropped, and each tick is taken by exactly one caller even when several wait on the same
// ticker. It needs no thread: a tick is due once its time has come.
// Thread safety: any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace toolkit::concurrent {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Ticker(Clock::duration period)
      : period_(period.count()), next_((Clock::now() + period).time_since_epoch().count()) {}

  // True for the one caller that takes the pending tick; the next tick is then the first
  // one after now.
  bool TryTake(Clock::time_point now) {
    const std::int64_t at = now.time_since_epoch().count();
    std::int64_t due = next_.load();
    while (at >= due) {
      const std::int64_t following = due + period_ * ((at - due) / period_ + 1);
      if (next_.compare_exchange_weak(due, following)) return true;
    }
    return false;
  }

  Clock::time_point NextTick() const { return Clock::time_point(Clock::duration(next_.load())); }

 private:
  const std::int64_t period_;
  std::atomic<std::int64_t> next_;
};

}  // namespace toolkit::concurrent
