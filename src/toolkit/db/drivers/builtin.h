// The drivers every DB handle can be opened with: "sqlite3" (native SQLite), "postgres"
// (libpq) and "adodb" (ODBC through unixODBC, standing in for ADO).
// Thread safety: BuiltinDrivers makes new objects on every call.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/db/driver.h"

namespace toolkit::db::drivers {

std::vector<std::pair<std::string, std::shared_ptr<Driver>>> BuiltinDrivers();

}  // namespace toolkit::db::drivers
