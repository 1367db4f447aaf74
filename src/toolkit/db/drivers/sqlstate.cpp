/*
 * Sorts database failure codes into two error kinds by prefix or primary code, and picks out lost
 * and read-only servers.
 */
#include "toolkit/db/drivers/sqlstate.h"

#include <sqlite3.h>

#include <array>

#include "toolkit/db/sql.h"

namespace toolkit::db::drivers {

SqlErrorCode ErrorCodeForSqlState(std::string_view sqlstate) {
  // A bare "HY" would also catch HY000, which now matches nothing and stays ErrCodeData.
  static constexpr std::array<std::string_view, 13> kCannotServeClasses = {"08", "25", "28", "3D", "40",  "42",   "53",
                                                                           "57", "58", "XX", "IM", "HYT", "HY001"};
  for (std::string_view prefix : kCannotServeClasses) {
    if (sqlstate.starts_with(prefix)) return ErrCodeCannotServe;
  }
  return ErrCodeData;
}

bool ConnectionLost(std::string_view sqlstate) {
  // Not all of class 57: 57014, a cancelled query, leaves the session usable.
  return sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03";
}

bool ServerReadOnly(std::string_view sqlstate) { return sqlstate == "25006"; }

SqlErrorCode ErrorCodeForSqliteResult(int resultCode) {
  // 2067, a unique violation, masks to 19, SQLITE_CONSTRAINT.
  switch (resultCode & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
      return ErrCodeData;
    default:
      // SQLITE_OK would land here too, so pass only failures.
      return ErrCodeCannotServe;
  }
}

}  // namespace toolkit::db::drivers
