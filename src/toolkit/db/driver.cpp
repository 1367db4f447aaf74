#include "toolkit/db/driver.h"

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

}  // namespace toolkit::db
