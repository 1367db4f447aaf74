// The "adodb" driver: ODBC through unixODBC, standing in for the ADO components.
//
// Connection string: an ODBC connection string for SQLDriverConnect, a DSN or DSN-less
// ("Driver={PostgreSQL Unicode};Server=...;Uid=...;Pwd=..." or "Driver=SQLite3;Database=...").
// A handle keeps up to kOdbcMaxConnections connections. Statements with arguments are
// prepared once per connection (SQLPrepare) and their arguments bound with SQLBindParameter
// (texts as UTF-8 characters, integers as BIGINT, floats as DOUBLE, bool as BIT, bytes as
// VARBINARY, DateTime as TIMESTAMP in its own zone); statements without arguments run
// directly, and every statement gives up after DatabaseTimeout() (SQL_ATTR_QUERY_TIMEOUT,
// where the driver supports it). Transactions switch the connection's autocommit off until they end.
// Errors: classified by SQLSTATE (drivers/sqlstate.h); failures to connect or to prepare
// are ErrCodeCannotServe; a connection the driver reports lost or dead is not reused.
// Thread safety: as driver.h; the process-wide ODBC environment is made once, and
// connections are made one at a time (psqlODBC changes the process's locale as it connects),
// so a server that does not answer holds the other connects for its login time-out.
#pragma once

#include <memory>

#include "toolkit/db/driver.h"

namespace toolkit::db::drivers {

inline constexpr int kOdbcMaxConnections = 10;

std::shared_ptr<Driver> NewOdbcDriver();

}  // namespace toolkit::db::drivers
