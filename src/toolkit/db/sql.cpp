#include "toolkit/db/sql.h"

#include <map>

#include "toolkit/base/format.h"
#include "toolkit/base/mutex.h"
#include "toolkit/db/driver.h"
#include "toolkit/db/drivers/builtin.h"
#include "toolkit/db/pool.h"

namespace toolkit::db {

namespace {

struct DriverRegistry {
  DriverRegistry() {
    for (auto& [name, driver] : drivers::BuiltinDrivers()) drivers.emplace(name, std::move(driver));
  }
  toolkit::base::SharedMutex mu;
  std::map<std::string, std::shared_ptr<Driver>, std::less<>> drivers GUARDED_BY(mu);
};

// The built-in drivers are registered on first use: a static library would drop
// self-registering objects that nothing refers to.
DriverRegistry& Drivers() {
  static DriverRegistry* registry = new DriverRegistry;
  return *registry;
}

std::shared_ptr<Driver> FindDriver(std::string_view driverName) {
  DriverRegistry& registry = Drivers();
  toolkit::base::ReaderLock lock(registry.mu);
  auto it = registry.drivers.find(driverName);
  return it != registry.drivers.end() ? it->second : nullptr;
}

Error TxDoneError() { return CannotServeError("sql: transaction has already been committed or rolled back"); }

// Gives conn back to pool; what its commits still need to be durable.
CommitSync ReleaseTakingSync(ConnPool& pool, std::unique_ptr<DriverConn> conn) {
  CommitSync sync = conn->TakeCommitSync();
  pool.Release(std::move(conn));
  return sync;
}

// Gives conn back to pool, then waits for what it committed to be durable; err is the outcome
// so far, and stays when set.
Error ReleaseDurable(ConnPool& pool, std::unique_ptr<DriverConn> conn, const Error& err) {
  const CommitSync sync = ReleaseTakingSync(pool, std::move(conn));
  return sync && !err ? sync() : err;
}

// Calls run with a connection taken from pool and gives the connection back afterwards.
template <class Out, class Run>
std::pair<Out, Error> OnPooledConn(ConnPool& pool, Run run) {
  auto [conn, err] = pool.Acquire();
  if (err) return {Out(), err};
  std::pair<Out, Error> out = run(*conn);
  out.second = ReleaseDurable(pool, std::move(conn), out.second);
  if (out.second) out.first = Out();
  return out;
}

}  // namespace

Error RegisterDriver(const std::string& name, std::shared_ptr<Driver> driver) {
  DriverRegistry& registry = Drivers();
  toolkit::base::WriterLock lock(registry.mu);
  if (!registry.drivers.emplace(name, std::move(driver)).second) {
    return Error(toolkit::base::Sprintf("sql: driver %q registered twice", name));
  }
  return {};
}

int MaxOpenConnections(std::string_view driverName) {
  const std::shared_ptr<Driver> driver = FindDriver(driverName);
  return driver ? driver->Options().maxOpen : 0;
}

std::pair<std::shared_ptr<DB>, Error> Open(std::string_view driverName, const std::string& connstring) {
  std::shared_ptr<Driver> driver = FindDriver(driverName);
  if (!driver) return {nullptr, CannotServeError(toolkit::base::Sprintf("sql: unknown driver %q", driverName))};
  return {std::shared_ptr<DB>(new DB(std::make_unique<ConnPool>(std::move(driver), connstring))), Error()};
}

DB::DB(std::unique_ptr<ConnPool> pool) : pool_(std::move(pool)) {}

// Defined here because ConnPool is only declared in the header, and destroying the unique_ptr
// needs the complete type.
DB::~DB() = default;

std::pair<Result, Error> DB::Exec(const std::string& statement, SqlArgs args) {
  return OnPooledConn<Result>(*pool_, [&](DriverConn& conn) { return conn.Exec(statement, args); });
}

std::pair<Rows, Error> DB::Query(const std::string& statement, SqlArgs args) {
  return OnPooledConn<Rows>(*pool_, [&](DriverConn& conn) { return conn.Query(statement, args); });
}

Error DB::ExecTransaction(std::span<const Statement> statements) {
  // The bool only fills the value half of the pair that OnPooledConn expects; the error is the
  // outcome.
  return OnPooledConn<bool>(*pool_, [&](DriverConn& conn) { return std::pair(true, conn.ExecTransaction(statements)); })
      .second;
}

Error DB::InsertRows(const RowBatch& batch) {
  auto [sync, err] = InsertRowsSyncLater(std::span(&batch, 1));
  return err || !sync ? err : sync();
}

std::pair<CommitSync, Error> DB::InsertRowsSyncLater(std::span<const RowBatch> batches) {
  std::vector<RowBatch> filled;
  for (const RowBatch& batch : batches) {
    if (batch.columns.empty() || batch.values.size() % batch.columns.size() != 0) {
      return {{},
              CannotServeError(toolkit::base::Sprintf("sql: %d values do not fill rows of %d columns",
                                                      batch.values.size(), batch.columns.size()))};
    }
    if (!batch.values.empty()) filled.push_back(batch);
  }
  if (filled.empty()) return {};
  auto [conn, err] = pool_->Acquire();
  if (err) return {{}, err};
  Error stored = conn->InsertRows(filled);
  CommitSync sync = ReleaseTakingSync(*pool_, std::move(conn));
  if (stored) return {{}, stored};
  return {std::move(sync), Error()};
}

std::pair<std::unique_ptr<Tx>, Error> DB::Begin() {
  auto [conn, err] = pool_->Acquire();
  if (err) return {nullptr, err};
  if (Error beginErr = conn->Begin()) {
    pool_->Release(std::move(conn));
    return {nullptr, beginErr};
  }
  // The Tx shares ownership of the DB, so the pool it must return its connection to outlives it.
  return {std::unique_ptr<Tx>(new Tx(shared_from_this(), std::move(conn))), Error()};
}

Error DB::Close() {
  pool_->Close();
  return {};
}

Tx::Tx(std::shared_ptr<DB> db, std::unique_ptr<DriverConn> conn) : db_(std::move(db)), conn_(std::move(conn)) {}

Tx::~Tx() {
  if (conn_) (void)Rollback();
}

std::pair<Result, Error> Tx::Exec(const std::string& statement, SqlArgs args) {
  if (!conn_) return {Result(), TxDoneError()};
  return conn_->Exec(statement, args);
}

std::pair<Rows, Error> Tx::Query(const std::string& statement, SqlArgs args) {
  if (!conn_) return {Rows(), TxDoneError()};
  return conn_->Query(statement, args);
}

Error Tx::Commit() {
  if (!conn_) return TxDoneError();
  Error err = conn_->Commit();
  return ReleaseDurable(*db_->pool_, std::move(conn_), err);
}

Error Tx::Rollback() {
  if (!conn_) return TxDoneError();
  Error err = conn_->Rollback();
  Finish();
  return err;
}

// Moving conn_ out leaves it empty, which is the mark of a finished Tx that the other methods
// test.
void Tx::Finish() { db_->pool_->Release(std::move(conn_)); }

}  // namespace toolkit::db
