// Chan: a bounded first-in first-out channel between routines.
//
// Send waits while the channel is full, Receive while it is empty; ReceiveOrTick waits for
// a value or a tick of a Ticker, whichever comes first (a value wins when both are there).
// Capacity is fixed at construction (at least 1). There is no closing: users send their own
// stop values.
// Thread safety: any number of senders and receivers at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "toolkit/base/mutex.h"
#include "toolkit/concurrent/ticker.h"

namespace toolkit::concurrent {

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Each operation lets the lock go before it wakes the other side, which would otherwise
  // wake only to wait for the lock.
  void Send(T value) {
    toolkit::base::MutexLock guard(mu_);
    guard.Wait(notFull_, [this]() REQUIRES(mu_) { return items_.size() < capacity_; });
    items_.push_back(std::move(value));
    guard.Unlock();
    notEmpty_.notify_one();
  }

  // Sends like Send, but gives up (returns false) when giveUp() is true at one of the
  // checks made every poll while the channel stays full.
  template <class GiveUp>
  bool SendUnless(T value, GiveUp giveUp, std::chrono::milliseconds poll) {
    toolkit::base::MutexLock guard(mu_);
    while (items_.size() >= capacity_) {
      if (giveUp()) return false;
      guard.WaitFor(notFull_, poll);
    }
    items_.push_back(std::move(value));
    guard.Unlock();
    notEmpty_.notify_one();
    return true;
  }

  T Receive() {
    toolkit::base::MutexLock guard(mu_);
    guard.Wait(notEmpty_, [this]() REQUIRES(mu_) { return !items_.empty(); });
    T value = PopFront();
    guard.Unlock();
    notFull_.notify_one();
    return value;
  }

  // A value, or nullopt when a tick of ticker was taken first.
  std::optional<T> ReceiveOrTick(Ticker& ticker) {
    toolkit::base::MutexLock guard(mu_);
    while (items_.empty()) {
      if (ticker.TryTake(Ticker::Clock::now())) return std::nullopt;
      guard.WaitUntil(notEmpty_, ticker.NextTick());
    }
    T value = PopFront();
    guard.Unlock();
    notFull_.notify_one();
    return value;
  }

  std::size_t Capacity() const { return capacity_; }
  std::size_t Size() const {
    toolkit::base::MutexLock guard(mu_);
    return items_.size();
  }

 private:
  T PopFront() REQUIRES(mu_) {
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  const std::size_t capacity_;
  mutable toolkit::base::Mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_ GUARDED_BY(mu_);
};

}  // namespace toolkit::concurrent
