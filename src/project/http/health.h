// The health check behind the server's health path, and its one-second cache.
//
// SetHealthCheck installs the function that says whether the service can serve (the entry
// gives one that asks datasource "main"). Healthy() calls it at most once per second and
// answers from the last result in between, so that frequent probes never load the
// database; while one caller refreshes, the others answer from the last result without
// waiting (only the very first probe waits for the first result). Without a check function
// the service counts as healthy. A check function that throws counts as unhealthy.
// Thread safety: every function may be called from any thread at any time.
#pragma once

#include <functional>

namespace project::http {

// Installs check (empty: none) and forgets the cached result.
void SetHealthCheck(std::function<bool()> check);

// The cached result of the check, refreshed when it is older than a second.
bool Healthy();

}  // namespace project::http
