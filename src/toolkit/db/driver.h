// The contract between a DB handle and a database driver, and the driver registry.
//
// A Driver opens physical connections from a connection string and says how many of them a
// handle may keep. A DriverConn is one physical connection; its destructor closes it.
// Drivers return errors with the codes of sql.h and rewrite the `?` placeholders themselves.
// Thread safety: Driver::Connect may run on several threads at once; a DriverConn is used
// by one thread at a time (the handle's pool hands it to one caller at a time).
// RegisterDriver and the lookup behind Open may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "toolkit/db/sql.h"

namespace toolkit::db {

// Prepared statements a driver keeps per physical connection, by statement text; statements
// beyond these are prepared for one use. Statements without arguments are not kept: they
// are mostly texts with inlined values that never come again.
inline constexpr std::size_t kPreparedStatementsPerConnection = 256;

struct PoolOptions {
  int maxOpen = 10;                               // physical connections at most
  std::chrono::milliseconds waitTimeout{30'000};  // longest wait, in arrival order, for one
};

class DriverConn {
 public:
  using Statement = toolkit::db::Statement;

  virtual ~DriverConn() = default;
  virtual std::pair<Result, Error> Exec(const std::string& statement, std::span<const Any> args) = 0;
  virtual std::pair<Rows, Error> Query(const std::string& statement, std::span<const Any> args) = 0;
  virtual Error Begin() = 0;
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
  // Runs statements in order as one transaction: all of them are kept or none. This default
  // sends them one at a time between Begin and Commit; a driver may send them together.
  // Errors: the first failing statement's (the transaction is rolled back) or Commit's.
  virtual Error ExecTransaction(std::span<const Statement> statements);
  // Stores the rows of batches (whole rows, at least one in each) as one transaction, in the
  // order given: all of them are kept or none. This default runs one single-row INSERT a row
  // through ExecTransaction, the statement the same for every batch of that table and those
  // columns.
  virtual Error InsertRows(std::span<const RowBatch> batches);
  // False when the connection is lost, still inside a transaction, or its server refused a
  // write as read-only: the pool drops it.
  virtual bool Reusable() = 0;
  // What the commits made through this connection since the last call still need before
  // they are on stable storage, for a driver whose COMMIT returns before that (SQLite's log
  // synced in groups); empty when they are there already. The handle takes it before it hands
  // the connection back and waits after, so the next transaction commits meanwhile. The wait
  // gives the commit's error when it cannot be made durable.
  virtual CommitSync TakeCommitSync() { return {}; }
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual PoolOptions Options() const = 0;
  virtual std::pair<std::unique_ptr<DriverConn>, Error> Connect(const std::string& connstring) = 0;
};

// The names of columns, comma-separated, for a statement's column list.
std::string ColumnList(std::span<const std::string_view> columns);
// "INSERT INTO <table> (<columns>) VALUES (?,...)": one row, a placeholder a column, as
// DriverConn::InsertRows writes it.
std::string SingleRowInsert(std::string_view table, std::span<const std::string_view> columns);

// Makes driver available to Open under name. Error when the name is taken.
// The built-in drivers "sqlite3", "postgres" and "adodb" are always registered.
Error RegisterDriver(const std::string& name, std::shared_ptr<Driver> driver);

}  // namespace toolkit::db
