// A gate that handlers wait at until the test releases it; the test can wait until a number
// of handlers have arrived.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace test {

class HandlerGate {
 public:
  void Enter() {
    std::unique_lock guard(lock_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(guard, [this] { return open_; });
  }
  void Release() {
    std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // False when fewer than count handlers arrived within 10 s.
  bool WaitEntered(int count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return entered_ >= count; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool open_ = false;
};

}  // namespace test
