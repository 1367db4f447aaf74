/*
 * Default ways to write many statements or rows atomically, for drivers that do not override them.
 * Row batches become one INSERT text per batch and one statement per row, and that list runs
 * through ExecTransaction, which stops at the first error.
 */
#include "toolkit/db/driver.h"

#include <string>
#include <vector>

namespace toolkit::db {

Error DriverConn::ExecTransaction(std::span<const Statement> statements) {
  // A failed Begin returns without Rollback, since no transaction was opened.
  if (Error err = Begin()) return err;
  for (const Statement& statement : statements) {
    if (Error err = Exec(statement.text, statement.args).second) {
      (void)Rollback();  // may fail as well when the connection is gone; nothing is kept either way
      return err;
    }
  }
  return Commit();
}

std::string ColumnList(std::span<const std::string_view> columns) {
  std::string list;
  for (std::size_t c = 0; c < columns.size(); ++c) list.append(c == 0 ? "" : ",").append(columns[c]);
  return list;
}

std::string SingleRowInsert(std::string_view table, std::span<const std::string_view> columns) {
  std::string insert = "INSERT INTO " + std::string(table) + " (" + ColumnList(columns) + ") VALUES (";
  for (std::size_t c = 0; c < columns.size(); ++c) insert += c == 0 ? "?" : ",?";
  return insert + ")";
}

Error DriverConn::InsertRows(std::span<const RowBatch> batches) {
  std::vector<std::string> inserts;  // whole before the statements view into it
  std::size_t count = 0;
  for (const RowBatch& batch : batches) {
    inserts.push_back(SingleRowInsert(batch.table, batch.columns));
    // Six values over three columns count as two rows. A batch needs at least one column, or this
    // divides by zero.
    count += batch.values.size() / batch.columns.size();
  }
  std::vector<Statement> rows;
  rows.reserve(count);
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const RowBatch& batch = batches[b];
    // With three columns, the first statement gets values 0 to 2 and the second 3 to 5.
    for (std::size_t at = 0; at < batch.values.size(); at += batch.columns.size()) {
      rows.push_back({inserts[b], batch.values.subspan(at, batch.columns.size())});
    }
  }
  return ExecTransaction(rows);
}

}  // namespace toolkit::db
