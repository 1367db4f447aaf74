#include "toolkit/db/driver.h"

#include <string>
#include <vector>

namespace toolkit::db {

Error DriverConn::ExecTransaction(std::span<const Statement> statements) {
  if (Error err = Begin()) return err;
  for (const Statement& statement : statements) {
    if (Error err = Exec(statement.text, statement.args).second) {
      (void)Rollback();  // may fail as well when the connection is gone; nothing is kept either way
      return err;
    }
  }
  return Commit();
}

Error DriverConn::InsertRows(const RowBatch& batch) {
  std::string insert = "INSERT INTO " + std::string(batch.table) + " (";
  std::string placeholders;
  for (std::size_t c = 0; c < batch.columns.size(); ++c) {
    insert.append(c == 0 ? "" : ",").append(batch.columns[c]);
    placeholders.append(c == 0 ? "?" : ",?");
  }
  insert.append(") VALUES (").append(placeholders).append(")");
  std::vector<Statement> rows;
  rows.reserve(batch.values.size() / batch.columns.size());
  for (std::size_t at = 0; at < batch.values.size(); at += batch.columns.size()) {
    rows.push_back({insert, batch.values.subspan(at, batch.columns.size())});
  }
  return ExecTransaction(rows);
}

}  // namespace toolkit::db
