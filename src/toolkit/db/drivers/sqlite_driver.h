// The "sqlite3" driver: native SQLite.
//
// Connection string: a file path (relative to the working folder) or a "file:" URI with
// SQLite's URI parameters; a missing database file is created, its tables are not. Each
// connection runs with journal_mode=WAL and a busy time-out of the database time-out
// (DatabaseTimeout, wait_limits.h), the longest it waits for another process's lock. A handle
// keeps one connection (SQLite has one writer anyway) and its callers wait for it in arrival
// order for at most the same time, so no statement ever meets SQLite's own sleeping back-off
// inside this process. Transactions begin IMMEDIATE.
// Durability: a commit is reported once the log holding it has been synced to disk (as
// synchronous=FULL would), but the sync runs after the connection is handed back and is
// shared by the commits made meanwhile (wal_sync.h), so the next transaction commits while
// the last one's log is synced. The URI parameter "synchronous=normal" (file:x.db?synchronous=normal)
// gives that up for speed: commits are not synced, and a power cut or a crash of the
// operating system may take the last ones back (SQLite's synchronous=NORMAL). Any value but
// full and normal fails every statement: "sqlite: synchronous=<value> in the connection
// string: use full or normal". A database that cannot keep a write-ahead log commits with
// synchronous=FULL.
// Errors: classified by SQLite's result code (drivers/sqlstate.h); prepare failures are
// ErrCodeCannotServe; after an I/O error, corruption or a write refused as read-only the
// connection is reopened by the next statement, so a file that can be written again is
// written without a restart. (SQLite gives the log and shared-memory files it makes the
// database file's permissions; a connection that can write the database file gives them,
// when they are this user's, the write permissions that file has.)
// The database file: before BEGIN, before COMMIT and before every statement outside a
// transaction the driver makes sure the file it opened is still the one at its path (same
// device and inode). When the file was deleted or replaced the call fails with
// ErrCodeCannotServe, "sqlite: database file <path> was deleted or replaced; reopening"
// (a COMMIT rolls back first, so nothing goes to the old file), and the next statement
// opens the path again (creating an empty file when none is there). The old file's
// write-ahead log and shared memory still at the path ("-wal", "-shm") are removed first:
// SQLite would read that log into the file now at the path. In-memory and temporary
// databases have no file and are not looked at.
// Statements without arguments may hold several statements separated by ";".
// Thread safety: as driver.h.
#pragma once

#include <memory>

#include "toolkit/db/driver.h"

namespace toolkit::db::drivers {

std::shared_ptr<Driver> NewSqliteDriver();

}  // namespace toolkit::db::drivers
