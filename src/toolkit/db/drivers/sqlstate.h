// Classification of SQLSTATE codes (PostgreSQL and ODBC) into the two kinds of failure.
//
// CannotServe: the database cannot serve now or cannot run this statement at all:
// connection exceptions (08), invalid transaction state such as a read-only transaction
// (25), authorization (28), unknown database (3D), transaction rollback such as a deadlock
// (40), syntax or access rule such as a missing table or missing rights (42), insufficient
// resources such as a full disk (53), operator intervention (57), system and internal
// errors (58, XX), ODBC driver manager errors (IM) and ODBC time-outs and memory (HYT00,
// HYT01, HY001). Every other state is the statement's own data (ErrCodeData).
// ConnectionLost: the physical connection is gone (08, and 57P01-57P03, the server ending
// the session).
// ServerReadOnly: a write refused because the server takes none (25006
// read_only_sql_transaction: a hot standby, or a primary demoted or made read-only). The
// connection is not used again, so that the next one finds the server that takes writes
// (libpq's multi-host connection strings with target_session_attrs=read-write).
// ErrorCodeForSqliteResult: SQLite's (primary) result codes: constraint, datatype mismatch,
// too big and bind range are the statement's own data (a CHECK holding a text to its
// length among them); everything else, the catch-all SQLITE_ERROR (missing table, syntax,
// misuse) and a write refused as read-only (SQLITE_READONLY and its extended codes, such as
// a database file moved away) among them, cannot be served. Extended codes are classified
// by their primary code.
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "toolkit/db/sql.h"

namespace toolkit::db::drivers {

SqlErrorCode ErrorCodeForSqlState(std::string_view sqlstate);
bool ConnectionLost(std::string_view sqlstate);
bool ServerReadOnly(std::string_view sqlstate);
SqlErrorCode ErrorCodeForSqliteResult(int resultCode);

}  // namespace toolkit::db::drivers
