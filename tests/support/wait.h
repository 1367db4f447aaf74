// Waiting in tests for work that other threads or processes finish.
#pragma once

#include <chrono>
#include <thread>

namespace test {

// Polls until done() holds; false once the time-out has passed (generous: this waits for
// other threads, it measures nothing).
template <class Pred>
bool WaitUntil(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test
