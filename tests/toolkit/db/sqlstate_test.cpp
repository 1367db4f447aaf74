// What the drivers do with a server's SQLSTATE: refused data or a database that cannot serve,
// and whether the connection is dropped, because it is gone or because its server takes no
// writes (a standby, a demoted primary), so that the next connection finds the one that does.
#include "toolkit/db/drivers/sqlstate.h"

#include <gtest/gtest.h>

namespace toolkit::db::drivers {
namespace {

TEST(SqlStateTest, TellsRefusedDataFromADatabaseThatCannotServeAndWhenToDropTheConnection) {
  struct Case {
    const char* state;
    const char* what;
    SqlErrorCode code;
    bool lost;
    bool readOnly;
  };
  const Case cases[] = {
      {"25006", "read_only_sql_transaction: a standby or a demoted primary", ErrCodeCannotServe, false, true},
      {"25P02", "in_failed_sql_transaction: this transaction's own state", ErrCodeCannotServe, false, false},
      {"25001", "active_sql_transaction", ErrCodeCannotServe, false, false},
      {"08006", "connection_failure", ErrCodeCannotServe, true, false},
      {"08001", "sqlclient_unable_to_establish_sqlconnection", ErrCodeCannotServe, true, false},
      {"57P01", "admin_shutdown", ErrCodeCannotServe, true, false},
      {"57P02", "crash_shutdown", ErrCodeCannotServe, true, false},
      {"57P03", "cannot_connect_now: starting up or in recovery", ErrCodeCannotServe, true, false},
      {"57014", "query_canceled: the session goes on", ErrCodeCannotServe, false, false},
      {"40001", "serialization_failure", ErrCodeCannotServe, false, false},
      {"42P01", "undefined_table", ErrCodeCannotServe, false, false},
      {"HYT00", "ODBC time-out", ErrCodeCannotServe, false, false},
      {"23505", "unique_violation", ErrCodeData, false, false},
      {"22001", "string_data_right_truncation", ErrCodeData, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorCodeForSqlState(c.state), c.code) << c.state << " " << c.what;
    EXPECT_EQ(ConnectionLost(c.state), c.lost) << c.state << " " << c.what;
    EXPECT_EQ(ServerReadOnly(c.state), c.readOnly) << c.state << " " << c.what;
  }
}

}  // namespace
}  // namespace toolkit::db::drivers
