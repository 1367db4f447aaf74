// How long the database layer waits on a database, and the stop that ends every wait.
//
// DatabaseTimeout() bounds each wait on a database server: for a pooled connection, for a
// connection to be made, for one statement and for a commit (10 s unless set). A wait that
// passes it fails with ErrCodeCannotServe and drops its connection, so the server rolls back
// whatever that connection had not committed.
// AbandonWaits(true) ends every wait under way within a tenth of a second, and every later
// one at once, the same way: the service calls it when its shutdown deadline has passed, so
// that no request still in the database can be committed after its connection is closed.
// Waits poll the flag every WaitSlice().
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>

namespace toolkit::db {

std::chrono::milliseconds DatabaseTimeout();
void SetDatabaseTimeout(std::chrono::milliseconds timeout);

void AbandonWaits(bool abandon);
bool WaitsAbandoned();

inline constexpr std::chrono::milliseconds WaitSlice() { return std::chrono::milliseconds(100); }

}  // namespace toolkit::db
