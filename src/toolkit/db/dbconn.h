// DBConn: the connection one unit of work runs its statements through.
//
// It wraps a shared DB handle and adds: a route that sends statements straight to the
// handle or, after Begin, into the open transaction (currTx); the error of the last
// statement (lastOperaErr); hooks around execution; and a staleness test against the change
// counter of the cache entry the handle came from (IsClosed).
// Errors: the SQL interface's errors unchanged; Commit and RollBack without a transaction
// give "None tx!"; Begin with a transaction already open gives "Tx already open!".
// Thread safety: one thread at a time; the handle itself is safe for many connections.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "toolkit/db/sql.h"

namespace toolkit::db {

class DBConn {
 public:
  using QueryFunc = std::function<std::pair<Rows, Error>(const std::string& statement, std::span<const Any> args)>;
  using ExecFunc = std::function<std::pair<Result, Error>(const std::string& statement, std::span<const Any> args)>;
  using AfterExecuteFunc =
      std::function<void(const std::string& statement, const Error& err, std::span<const Any> args)>;
  using RewriteSQLFunc = std::function<void(std::string& statement, std::span<const Any> args)>;
  using ChangeCounter = std::shared_ptr<const std::atomic<std::int32_t>>;

  DBConn(std::shared_ptr<DB> db, std::string drivername, std::string dbtype);
  DBConn(const DBConn&) = delete;
  DBConn& operator=(const DBConn&) = delete;

  int CloseDBFlag = 1;                     // 1: Close also closes the handle
  AfterExecuteFunc OnAfterExecuteSQLFunc;  // after every Exec, with the statement as given
  RewriteSQLFunc OnExecSQLFunc;            // before a statement goes out; may rewrite it
  RewriteSQLFunc OnQrySQLFunc;             // before a query goes out; may rewrite it

  // Remembers counter and its current value; the connection is stale once it moves.
  void ConfigChangeDNA(ChangeCounter counter);
  // True when stale; never for a connection without a counter.
  bool IsClosed() const;
  const std::string& DriverName() const { return drivername; }
  // Both routes back to the handle.
  void Resetfunc();

  // Runs one statement on the current route, records its error in lastOperaErr and calls
  // OnAfterExecuteSQLFunc.
  std::pair<Result, Error> Exec(const std::string& statement, SqlArgs args = {});
  // Exec giving the rows affected, 0 on error.
  std::pair<std::int64_t, Error> ExecSql(const std::string& statement, SqlArgs args = {});
  const Error& LastOperaErr() const { return lastOperaErr; }
  // Runs one query on the current route and gives its rows (lastRows is left alone).
  std::pair<Rows, Error> Query(const std::string& statement, SqlArgs args = {});

  // Runs statements as one transaction of their own (DB::ExecTransaction) and records the
  // error in lastOperaErr; "Tx already open!" while Begin's transaction is open. The rewrite
  // and after-execute hooks are not called: the statements go out together.
  Error ExecTransaction(std::span<const Statement> statements);
  // Stores rows of one or more tables as one transaction of their own, likewise, and gives
  // back the wait for stable storage that its caller runs before anyone hears of the commit
  // (DB::InsertRowsSyncLater).
  std::pair<CommitSync, Error> InsertRowsSyncLater(std::span<const RowBatch> batches);
  // Opens a transaction on one physical connection and routes statements into it.
  Error Begin();
  Error Commit();
  Error RollBack();
  // Without a transaction nothing; else RollBack when the last statement failed, Commit otherwise.
  Error AutoDoneTrans();
  // Rolls an open transaction back; closes the handle when CloseDBFlag is 1.
  Error Close();

 private:
  enum class Finish { Commit, RollBack };
  Error EndTx(Finish how);
  std::pair<Result, Error> execWithDB(const std::string& statement, std::span<const Any> args);
  std::pair<Rows, Error> queryWithDB(const std::string& statement, std::span<const Any> args);
  std::pair<Result, Error> execWithTx(const std::string& statement, std::span<const Any> args);
  std::pair<Rows, Error> queryWithTx(const std::string& statement, std::span<const Any> args);

  std::shared_ptr<const void> block;  // connection limiter slot; no limiter is installed
  std::shared_ptr<DB> db;
  ChangeCounter dbchangedna;
  std::int32_t dbdna = 0;
  std::unique_ptr<Tx> currTx;
  std::string drivername;
  std::string dbtype;
  Rows lastRows;  // rows of the last query; no operation reads query results yet
  Error lastOperaErr;
  QueryFunc queryfunc;
  ExecFunc execfunc;
};

// A connection on db with CloseDBFlag 1 and both routes to the handle.
std::unique_ptr<DBConn> NewDBConnWithDriverName(std::shared_ptr<DB> db, std::string drivername, std::string dbtype);

}  // namespace toolkit::db
