#include "project/http/health.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace project::http {
namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::duration kCacheTime = std::chrono::seconds(1);

struct HealthState {
  std::mutex refreshLock;  // held while the check runs
  std::shared_ptr<const std::function<bool()>> check;  // guarded by refreshLock
  std::atomic<bool> known{false};
  std::atomic<bool> healthy{false};
  std::atomic<Clock::rep> checkedAt{0};
};

HealthState& State() {
  static HealthState state;
  return state;
}

bool Fresh(const HealthState& state) {
  return state.known.load() && Clock::now().time_since_epoch().count() - state.checkedAt.load() < kCacheTime.count();
}

bool RunCheck(const std::function<bool()>& check) {
  try {
    return check();
  } catch (...) {
    return false;
  }
}

}  // namespace

void SetHealthCheck(std::function<bool()> check) {
  HealthState& state = State();
  std::lock_guard guard(state.refreshLock);
  state.check = check ? std::make_shared<const std::function<bool()>>(std::move(check)) : nullptr;
  state.known = false;
}

bool Healthy() {
  HealthState& state = State();
  if (Fresh(state)) return state.healthy.load();
  std::unique_lock guard(state.refreshLock, std::try_to_lock);
  if (!guard.owns_lock()) {
    if (state.known.load()) return state.healthy.load();
    guard.lock();
  }
  // Another caller may have refreshed while this one waited for the lock.
  if (Fresh(state)) return state.healthy.load();
  bool healthy = !state.check || RunCheck(*state.check);
  state.healthy = healthy;
  state.checkedAt = Clock::now().time_since_epoch().count();
  state.known = true;
  return healthy;
}

}  // namespace project::http
