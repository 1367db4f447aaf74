// A gate that tasks wait at until the test opens it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace test {

class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> guard(mu_);
    cv_.wait(guard, [this] { return open_; });
  }
  // False when the gate stayed shut for the whole time-out.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> guard(mu_);
    return cv_.wait_for(guard, timeout, [this] { return open_; });
  }
  void Open() {
    std::lock_guard<std::mutex> guard(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace test
