// The health check behind the server's health path, and its one-second cache.
//
// SetHealthCheck installs the function that says whether the service can serve (the entry
// gives one that asks datasource "main"). Healthy() runs it at most once per second, on a
// thread of its own, and answers from the last result in between, so that frequent probes
// never load the database; the caller that starts a run waits for it, the others answer
// from the last result meanwhile (only the very first probes wait). A check that has not
// answered kHealthProbeDeadline after it started counts as unhealthy, and no caller waits
// longer than that. Without a check function the service counts as healthy. A check
// function that throws counts as unhealthy.
// Thread safety: every function may be called from any thread at any time.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace project::http {

inline constexpr std::chrono::seconds kHealthProbeDeadline{2};

// Installs check (empty: none) and forgets the cached result.
void SetHealthCheck(std::function<bool()> check);

// The cached result of the check, refreshed when it is older than a second.
bool Healthy();

// Installs what the health page adds to its code: JSON members, such as "\"spooled\":3"
// (empty detail or an empty text: nothing). It runs on every probe, uncached: it must be cheap.
void SetHealthDetail(std::function<std::string()> detail);
std::string HealthDetail();

// For tests that move time instead of waiting: now stands in for the steady clock as the
// one the cache's age is read on (empty: the steady clock again), and the cached result,
// timed on the clock before, is forgotten. The probe deadline stays on the steady clock.
void SetHealthClockForTest(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace project::http
