#include "project/http/health.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace project::http {
namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::duration kCacheTime = std::chrono::seconds(1);

struct HealthState {
  std::mutex lock;
  std::condition_variable refreshed;
  std::shared_ptr<const std::function<bool()>> check;
  std::uint64_t checkGeneration = 0;  // raised by SetHealthCheck: older results are dropped
  bool known = false;
  bool healthy = false;
  Clock::time_point checkedAt;
  bool refreshing = false;
  Clock::time_point refreshStarted;
};

// Never destroyed: a refresh thread may still finish while the process ends.
HealthState& State() {
  static HealthState* state = new HealthState();
  return *state;
}

bool RunCheck(const std::function<bool()>& check) {
  try {
    return check();
  } catch (...) {
    return false;
  }
}

// Runs the check on a thread of its own, so that a check stuck on its database keeps no
// caller longer than the probe deadline. Needs state.lock.
void StartRefresh(HealthState& state) {
  state.refreshing = true;
  state.refreshStarted = Clock::now();
  std::thread([&state, check = state.check, generation = state.checkGeneration] {
    const bool healthy = RunCheck(*check);
    std::lock_guard guard(state.lock);
    if (generation == state.checkGeneration) {
      state.healthy = healthy;
      state.known = true;
      state.checkedAt = Clock::now();
      state.refreshing = false;
    }
    state.refreshed.notify_all();
  }).detach();
}

}  // namespace

void SetHealthCheck(std::function<bool()> check) {
  HealthState& state = State();
  std::lock_guard guard(state.lock);
  state.check = check ? std::make_shared<const std::function<bool()>>(std::move(check)) : nullptr;
  ++state.checkGeneration;
  state.known = false;
  state.refreshing = false;
}

bool Healthy() {
  HealthState& state = State();
  std::unique_lock guard(state.lock);
  if (!state.check) return true;
  if (state.known && Clock::now() - state.checkedAt < kCacheTime) return state.healthy;
  // The caller that starts a refresh waits for it; others answer from the last result while
  // it runs (the very first ones wait for it too), until it passes its deadline.
  const bool starter = !state.refreshing;
  if (starter) StartRefresh(state);
  const Clock::time_point deadline = state.refreshStarted + kHealthProbeDeadline;
  if (starter || !state.known) state.refreshed.wait_until(guard, deadline, [&] { return !state.refreshing; });
  return state.known && state.healthy && (!state.refreshing || Clock::now() < deadline);
}

}  // namespace project::http
