// The "sqlite3" driver: native SQLite.
//
// Connection string: a file path (relative to the working folder) or a "file:" URI with
// SQLite's URI parameters; a missing database file is created, its tables are not. Each
// connection runs with journal_mode=WAL, synchronous=NORMAL and a busy time-out of
// kSqliteBusyTimeout. A handle keeps one connection (SQLite has one writer anyway) and its
// callers wait for it in arrival order for at most the busy time-out, so no statement ever
// meets SQLite's own sleeping back-off inside this process. Transactions begin IMMEDIATE.
// Errors: classified by SQLite's result code (drivers/sqlstate.h); prepare failures are
// ErrCodeCannotServe; after an I/O error or corruption the connection is reopened.
// Statements without arguments may hold several statements separated by ";".
// Thread safety: as driver.h.
#pragma once

#include <chrono>
#include <memory>

#include "toolkit/db/driver.h"

namespace toolkit::db::drivers {

inline constexpr std::chrono::milliseconds kSqliteBusyTimeout{5000};

std::shared_ptr<Driver> NewSqliteDriver();

}  // namespace toolkit::db::drivers
