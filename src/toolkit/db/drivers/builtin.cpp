#include "toolkit/db/drivers/builtin.h"

#include "toolkit/db/drivers/odbc_driver.h"
#include "toolkit/db/drivers/postgres_driver.h"
#include "toolkit/db/drivers/sqlite_driver.h"

namespace toolkit::db::drivers {

// Builds the list of built-in drivers by calling each one's factory and pairing the result with
// the name that opens it.
std::vector<std::pair<std::string, std::shared_ptr<Driver>>> BuiltinDrivers() {
  return {{"sqlite3", NewSqliteDriver()}, {"postgres", NewPostgresDriver()}, {"adodb", NewOdbcDriver()}};
}

}  // namespace toolkit::db::drivers
