#include "toolkit/db/dbconn.h"

namespace toolkit::db {

DBConn::DBConn(std::shared_ptr<DB> db, std::string drivername, std::string dbtype)
    : db(std::move(db)), drivername(std::move(drivername)), dbtype(std::move(dbtype)) {
  Resetfunc();
}

std::unique_ptr<DBConn> NewDBConnWithDriverName(std::shared_ptr<DB> db, std::string drivername, std::string dbtype) {
  return std::make_unique<DBConn>(std::move(db), std::move(drivername), std::move(dbtype));
}

void DBConn::ConfigChangeDNA(ChangeCounter counter) {
  dbchangedna = std::move(counter);
  dbdna = dbchangedna ? dbchangedna->load() : 0;
}

bool DBConn::IsClosed() const { return dbchangedna && dbchangedna->load() != dbdna; }

void DBConn::Resetfunc() {
  queryfunc = [this](const std::string& statement, std::span<const Any> args) { return queryWithDB(statement, args); };
  execfunc = [this](const std::string& statement, std::span<const Any> args) { return execWithDB(statement, args); };
}

namespace {

// Runs statement, rewritten first by rewrite when one is set; the text is copied only then.
template <class Run>
auto Rewritten(const DBConn::RewriteSQLFunc& rewrite, const std::string& statement, std::span<const Any> args,
               Run run) {
  if (!rewrite) return run(statement);
  std::string text = statement;
  rewrite(text, args);
  return run(text);
}

}  // namespace

std::pair<Result, Error> DBConn::execWithDB(const std::string& statement, std::span<const Any> args) {
  return Rewritten(OnExecSQLFunc, statement, args, [&](const std::string& text) { return db->Exec(text, args); });
}

std::pair<Rows, Error> DBConn::queryWithDB(const std::string& statement, std::span<const Any> args) {
  return Rewritten(OnQrySQLFunc, statement, args, [&](const std::string& text) { return db->Query(text, args); });
}

std::pair<Result, Error> DBConn::execWithTx(const std::string& statement, std::span<const Any> args) {
  return Rewritten(OnExecSQLFunc, statement, args, [&](const std::string& text) { return currTx->Exec(text, args); });
}

std::pair<Rows, Error> DBConn::queryWithTx(const std::string& statement, std::span<const Any> args) {
  return Rewritten(OnQrySQLFunc, statement, args, [&](const std::string& text) { return currTx->Query(text, args); });
}

std::pair<Result, Error> DBConn::Exec(const std::string& statement, SqlArgs args) {
  auto out = execfunc(statement, args);
  lastOperaErr = out.second;
  if (OnAfterExecuteSQLFunc) OnAfterExecuteSQLFunc(statement, out.second, args);
  return out;
}

std::pair<std::int64_t, Error> DBConn::ExecSql(const std::string& statement, SqlArgs args) {
  auto [result, err] = Exec(statement, args);
  if (err) return {0, err};
  return result.RowsAffected();
}

std::pair<Rows, Error> DBConn::Query(const std::string& statement, SqlArgs args) { return queryfunc(statement, args); }

Error DBConn::ExecTransaction(std::span<const Statement> statements) {
  lastOperaErr = currTx ? Error("Tx already open!") : db->ExecTransaction(statements);
  return lastOperaErr;
}

std::pair<CommitSync, Error> DBConn::InsertRowsSyncLater(std::span<const RowBatch> batches) {
  if (currTx) {
    lastOperaErr = Error("Tx already open!");
    return {{}, lastOperaErr};
  }
  auto [sync, err] = db->InsertRowsSyncLater(batches);
  lastOperaErr = err;
  return {std::move(sync), std::move(err)};
}

Error DBConn::Begin() {
  if (currTx) return Error("Tx already open!");
  auto [tx, err] = db->Begin();
  if (err) return err;
  currTx = std::move(tx);
  queryfunc = [this](const std::string& statement, std::span<const Any> args) { return queryWithTx(statement, args); };
  execfunc = [this](const std::string& statement, std::span<const Any> args) { return execWithTx(statement, args); };
  return {};
}

Error DBConn::EndTx(Finish how) {
  Resetfunc();
  if (!currTx) return Error("None tx!");
  std::unique_ptr<Tx> tx = std::move(currTx);
  return how == Finish::Commit ? tx->Commit() : tx->Rollback();
}

Error DBConn::Commit() { return EndTx(Finish::Commit); }

Error DBConn::RollBack() { return EndTx(Finish::RollBack); }

Error DBConn::AutoDoneTrans() {
  if (!currTx) return {};
  return lastOperaErr ? RollBack() : Commit();
}

Error DBConn::Close() {
  if (currTx) (void)RollBack();  // closing matters more than how the rollback went
  if (CloseDBFlag == 1) return db->Close();
  return {};
}

}  // namespace toolkit::db
