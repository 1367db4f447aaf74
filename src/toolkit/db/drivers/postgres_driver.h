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
// breaks during COMMIT gives ErrCodeCommitUnknown once the server shows that session ended
// (or the time-out passes): the caller then looks at the data.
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
