/*
 * Two independent process-wide atomics back these functions, the wait bound as a plain count of
 * milliseconds and the stop flag, so setters and readers on different threads need no lock.
 */
#include "toolkit/db/wait_limits.h"

#include <atomic>

namespace toolkit::db {
namespace {

std::atomic<std::chrono::milliseconds::rep> g_timeoutMs{10'000};
std::atomic<bool> g_abandoned{false};

}  // namespace

std::chrono::milliseconds DatabaseTimeout() { return std::chrono::milliseconds(g_timeoutMs.load()); }

void SetDatabaseTimeout(std::chrono::milliseconds timeout) { g_timeoutMs.store(timeout.count()); }

void AbandonWaits(bool abandon) { g_abandoned.store(abandon); }

bool WaitsAbandoned() { return g_abandoned.load(); }

}  // namespace toolkit::db
