// The generic SQL interface: database handles opened by driver name, statements with `?`
// placeholders and arguments bound by kind, transactions.
//
// Open(driver, connstring) gives a handle without connecting; the handle keeps a pool of
// physical connections and opens them on demand, so a wrong connection string is reported
// by the first statement. Arguments are toolkit::base::Any values bound by kind: text,
// integers of every width, floats, bool (1/0), bytes, empty (NULL) and DateTime (its
// "YYYY-MM-DD hh:mm:ss" text in its own zone); other kinds are bound as their "%v" text.
// Errors: every failure carries a code: ErrCodeCannotServe when the database cannot serve
// the statement (no connection, connection lost, statement cannot be prepared, busy past
// the time-out, disk full, read-only, handle closed), ErrCodeData when the statement's own
// data is refused (constraint, value too long, bad value), ErrCodeCommitUnknown when the
// connection broke while a COMMIT was under way, so the transaction may have been committed
// or not: the caller finds out from the data; ErrCodeCommitUnsettled when, besides, the
// transaction may still commit later, so that not even the data can tell yet. Every wait on
// a server is bounded (wait_limits.h).
// Durability: a commit (Tx::Commit, ExecTransaction, InsertRows, an Exec outside a
// transaction) returns success once its driver has it on stable storage; SQLite's log is
// synced after the connection is handed back, so the next transaction commits meanwhile
// (DriverConn::TakeCommitSync).
// Thread safety: a DB may be used from any number of threads at once; a Tx holds one
// physical connection and is used by one thread at a time.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "toolkit/base/any.h"
#include "toolkit/base/error.h"

namespace toolkit::db {

using toolkit::base::Any;
using toolkit::base::Error;

// The code of every failure of this layer (Error::Is).
enum SqlErrorCode : int {
  ErrCodeCannotServe = 1,      // try again later; nothing about the data
  ErrCodeData = 2,             // this statement's own values were refused
  ErrCodeCommitUnknown = 3,    // the connection broke during COMMIT
  ErrCodeCommitUnsettled = 4,  // the same, and the transaction may still commit later
};

inline Error CannotServeError(std::string message) { return Error(std::move(message), ErrCodeCannotServe); }
inline Error DataError(std::string message) { return Error(std::move(message), ErrCodeData); }
inline bool IsCannotServe(const Error& err) { return err.Is(ErrCodeCannotServe); }

// Waits until a commit is on stable storage; its error when it cannot be made so
// (DB::InsertRowsSyncLater, DriverConn::TakeCommitSync).
using CommitSync = std::function<Error()>;

// One column value of a query row: empty for NULL, else Int64, Float64, Bool, Bytes or text.
using SqlValue = Any;
using Row = std::vector<SqlValue>;
using Rows = std::vector<Row>;

// The outcome of a statement that is not a query.
class Result {
 public:
  Result() = default;
  explicit Result(std::int64_t rowsAffected, Error rowsError = {})
      : rowsAffected_(rowsAffected), rowsError_(std::move(rowsError)) {}
  // The number of rows the statement changed, and the error the driver gave reading it.
  std::pair<std::int64_t, Error> RowsAffected() const { return {rowsAffected_, rowsError_}; }

 private:
  std::int64_t rowsAffected_ = 0;
  Error rowsError_;
};

// The values bound to a statement's placeholders, in order: any contiguous run of values
// (span, vector, array), or a braced list written at the call (it lives until the call
// returns).
class SqlArgs : public std::span<const Any> {
 public:
  SqlArgs() = default;
  template <class R>
    requires std::ranges::contiguous_range<const R> && std::same_as<std::ranges::range_value_t<R>, Any>
  SqlArgs(const R& values) : span(std::ranges::data(values), std::ranges::size(values)) {}
  SqlArgs(std::initializer_list<Any> values) : span(values.begin(), values.size()) {}
};

// One statement of a transaction run as a whole (ExecTransaction): its text and bound values,
// both owned by the caller.
struct Statement {
  std::reference_wrapper<const std::string> text;
  std::span<const Any> args;
};

// Rows for one table (DB::InsertRows): the values of columns, row after row, all owned by the
// caller. The table and column names are the caller's own, never outside input: they go
// into the statement as they are. A batch without values stores nothing.
struct RowBatch {
  std::string_view table;
  std::span<const std::string_view> columns;
  std::span<const Any> values;
};

class DB;
class DriverConn;
class ConnPool;

// A transaction: one physical connection from DB::Begin until Commit or Rollback; a Tx
// dropped while still open rolls back. After the end every call fails.
class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  std::pair<Result, Error> Exec(const std::string& statement, SqlArgs args = {});
  std::pair<Rows, Error> Query(const std::string& statement, SqlArgs args = {});
  Error Commit();
  Error Rollback();

 private:
  friend class DB;
  Tx(std::shared_ptr<DB> db, std::unique_ptr<DriverConn> conn);
  void Finish();

  std::shared_ptr<DB> db_;
  std::unique_ptr<DriverConn> conn_;  // empty once finished
};

// A database handle. Made by Open; shared by reference.
class DB : public std::enable_shared_from_this<DB> {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  std::pair<Result, Error> Exec(const std::string& statement, SqlArgs args = {});
  std::pair<Rows, Error> Query(const std::string& statement, SqlArgs args = {});
  // Runs statements as one transaction on one physical connection, in as few round trips as
  // its driver can (DriverConn::ExecTransaction): all of them are kept or none.
  Error ExecTransaction(std::span<const Statement> statements);
  // Stores every row of batch in one transaction of its own, all of them or none, the fastest
  // way its driver has (DriverConn::InsertRows). Errors as ExecTransaction's, and "sql: %d
  // values do not fill rows of %d columns" (ErrCodeCannotServe) for a batch out of shape.
  Error InsertRows(const RowBatch& batch);
  // The rows of several tables in one transaction, in the order given, all of them or none,
  // without the wait for stable storage: a commit that still needs its sync (SQLite's log)
  // gives it back, to be run from any thread before anyone hears of the commit; empty when
  // there is nothing to wait for. The connection is free for the next caller meanwhile.
  std::pair<CommitSync, Error> InsertRowsSyncLater(std::span<const RowBatch> batches);
  // Takes one physical connection (waiting in arrival order when all are busy) and opens
  // a transaction on it.
  std::pair<std::unique_ptr<Tx>, Error> Begin();
  // Closes idle connections now and busy ones when they are handed back; later calls fail
  // with "sql: database is closed". Closing twice is harmless.
  Error Close();

 private:
  friend class Tx;
  friend std::pair<std::shared_ptr<DB>, Error> Open(std::string_view, const std::string&);
  explicit DB(std::unique_ptr<ConnPool> pool);

  std::unique_ptr<ConnPool> pool_;
};

// Opens a handle for the driver registered under driverName; does not connect.
// Errors: "sql: unknown driver %q" (ErrCodeCannotServe).
std::pair<std::shared_ptr<DB>, Error> Open(std::string_view driverName, const std::string& connstring);

// The most physical connections a handle of driverName keeps at once; 0 for a driver that is
// not registered.
int MaxOpenConnections(std::string_view driverName);

}  // namespace toolkit::db
