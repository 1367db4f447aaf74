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
#include <mutex>
#include <optional>
#include <utility>

#include "toolkit/concurrent/ticker.h"

namespace toolkit::concurrent {

template <class T>
class Chan {
 public:
  explicit Chan(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  void Send(T value) {
    std::unique_lock<std::mutex> guard(mu_);
    notFull_.wait(guard, [this] { return items_.size() < capacity_; });
    Enqueue(std::move(value), guard);
  }

  // Sends like Send, but gives up (returns false) when giveUp() is true at one of the
  // checks made every poll while the channel stays full.
  template <class GiveUp>
  bool SendUnless(T value, GiveUp giveUp, std::chrono::milliseconds poll) {
    std::unique_lock<std::mutex> guard(mu_);
    while (items_.size() >= capacity_) {
      if (giveUp()) return false;
      notFull_.wait_for(guard, poll);
    }
    Enqueue(std::move(value), guard);
    return true;
  }

  T Receive() {
    std::unique_lock<std::mutex> guard(mu_);
    notEmpty_.wait(guard, [this] { return !items_.empty(); });
    return Dequeue(guard);
  }

  // A value, or nullopt when a tick of ticker was taken first.
  std::optional<T> ReceiveOrTick(Ticker& ticker) {
    std::unique_lock<std::mutex> guard(mu_);
    for (;;) {
      if (!items_.empty()) return Dequeue(guard);
      if (ticker.TryTake(Ticker::Clock::now())) return std::nullopt;
      notEmpty_.wait_until(guard, ticker.NextTick());
    }
  }

  std::size_t Capacity() const { return capacity_; }
  std::size_t Size() const {
    std::lock_guard<std::mutex> guard(mu_);
    return items_.size();
  }

 private:
  void Enqueue(T value, std::unique_lock<std::mutex>& guard) {
    items_.push_back(std::move(value));
    guard.unlock();
    notEmpty_.notify_one();
  }

  T Dequeue(std::unique_lock<std::mutex>& guard) {
    T value = std::move(items_.front());
    items_.pop_front();
    guard.unlock();
    notFull_.notify_one();
    return value;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;
};

}  // namespace toolkit::concurrent
