// The "postgres" driver: PostgreSQL through libpq.
//
// Connection string: any libpq form (key=value pairs or a postgresql:// URI). Connections
// talk UTF-8; server notices are not printed. A handle keeps up to kPostgresMaxConnections
// connections. Statements with arguments have their `?` placeholders numbered ($1, $2, ...)
// and are prepared once per connection (PQprepare, then PQexecPrepared with text
// parameters; bytes go as binary parameters); statements without arguments run as they are
// and may hold several statements. COMMIT of a transaction the server had already failed
// reports an error instead of passing for a success. Every wait (connecting, each statement)
// lasts at most DatabaseTimeout() and ends when waits are abandoned (wait_limits.h); the
// connection is then dropped, so the server rolls its transaction back. A connection that
// breaks during COMMIT gives ErrCodeCommitUnknown once the server shows that session ended:
// the caller then looks at the data. When that cannot be seen within the time-out (the
// server does not answer), the session may still commit later: ErrCodeCommitUnsettled.
// ExecTransaction sends BEGIN and the statements (new ones prepared on the way, cached as
// Exec does) in one pipeline, one round trip when every statement is prepared already, then
// COMMIT as Commit does once they have all succeeded: a COMMIT queued behind statements
// whose answer comes too late would still run on the server after the caller was told that
// nothing was kept. Arguments are checked before anything is sent. There a statement without
// arguments must hold one statement only. When the server refuses a statement nothing is
// kept: its error comes back and the transaction is rolled back.
// Errors: classified by SQLSTATE (drivers/sqlstate.h); failures to connect, to prepare and
// a lost connection are ErrCodeCannotServe; a lost connection is not reused.
// Thread safety: as driver.h.
#pragma once

#include <memory>

#include "toolkit/db/driver.h"

namespace toolkit::db::drivers {

inline constexpr int kPostgresMaxConnections = 10;

std::shared_ptr<Driver> NewPostgresDriver();

}  // namespace toolkit::db::drivers
