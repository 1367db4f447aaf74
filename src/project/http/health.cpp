#include "project/http/health.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>

#include "toolkit/base/mutex.h"

namespace project::http {
namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::duration kCacheTime = std::chrono::seconds(1);

Clock::time_point SteadyNow() { return Clock::now(); }

struct HealthState {
  toolkit::base::Mutex lock;
  std::condition_variable refreshed;
  std::shared_ptr<const std::function<bool()>> check GUARDED_BY(lock);
  std::uint64_t checkGeneration GUARDED_BY(lock) = 0;  // raised by SetHealthCheck: older results are dropped
  bool known GUARDED_BY(lock) = false;
  bool healthy GUARDED_BY(lock) = false;
  std::function<Clock::time_point()> cacheClock GUARDED_BY(lock) = SteadyNow;
  Clock::time_point checkedAt GUARDED_BY(lock);  // on cacheClock
  bool refreshing GUARDED_BY(lock) = false;
  Clock::time_point refreshStarted GUARDED_BY(lock);  // on the steady clock, which the waits use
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
// caller longer than the probe deadline.
void StartRefresh(HealthState& state) REQUIRES(state.lock) {
  state.refreshing = true;
  state.refreshStarted = Clock::now();
  std::thread([&state, check = state.check, generation = state.checkGeneration] {
    const bool healthy = RunCheck(*check);
    toolkit::base::MutexLock guard(state.lock);
    if (generation == state.checkGeneration) {
      state.healthy = healthy;
      state.known = true;
      state.checkedAt = state.cacheClock();
      state.refreshing = false;
    }
    state.refreshed.notify_all();
  }).detach();
}

}  // namespace

void SetHealthCheck(std::function<bool()> check) {
  HealthState& state = State();
  toolkit::base::MutexLock guard(state.lock);
  state.check = check ? std::make_shared<const std::function<bool()>>(std::move(check)) : nullptr;
  ++state.checkGeneration;
  state.known = false;
  state.refreshing = false;
}

namespace {

toolkit::base::Mutex detailLock;
std::shared_ptr<const std::function<std::string()>> detailFunction GUARDED_BY(detailLock);

}  // namespace

void SetHealthDetail(std::function<std::string()> detail) {
  toolkit::base::MutexLock guard(detailLock);
  detailFunction = detail ? std::make_shared<const std::function<std::string()>>(std::move(detail)) : nullptr;
}

std::string HealthDetail() {
  std::shared_ptr<const std::function<std::string()>> detail;
  {
    toolkit::base::MutexLock guard(detailLock);
    detail = detailFunction;
  }
  return detail ? (*detail)() : std::string();
}

void SetHealthClockForTest(std::function<std::chrono::steady_clock::time_point()> now) {
  HealthState& state = State();
  toolkit::base::MutexLock guard(state.lock);
  state.cacheClock = now ? std::move(now) : SteadyNow;
  state.known = false;
}

bool Healthy() {
  HealthState& state = State();
  toolkit::base::MutexLock guard(state.lock);
  if (!state.check) return true;
  if (state.known && state.cacheClock() - state.checkedAt < kCacheTime) return state.healthy;
  // The caller that starts a refresh waits for it; others answer from the last result while
  // it runs (the very first ones wait for it too), until it passes its deadline.
  const bool starter = !state.refreshing;
  if (starter) StartRefresh(state);
  const Clock::time_point deadline = state.refreshStarted + kHealthProbeDeadline;
  if (starter || !state.known)
    guard.WaitUntil(state.refreshed, deadline, [&]() REQUIRES(state.lock) { return !state.refreshing; });
  return state.known && state.healthy && (!state.refreshing || Clock::now() < deadline);
}

}  // namespace project::http
