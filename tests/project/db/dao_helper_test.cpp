// DAOHelper over real SQLite files: one connection per helper, renewed after a
// reconfiguration; errors of preparing and of statements; Close finishing a transaction.
#include "project/db/dao_helper.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "toolkit/db/registry.h"
#include "toolkit/db/sql.h"

namespace {

using project::db::NewDAOHelper;

// Each test registers a datasource under its own name, so registrations do not collide between
// tests. The helpers open connections of their own, apart from the DAOHelper under test.
class DAOHelperTest : public ::testing::Test {
 protected:
  // A datasource of this test's own name on a SQLite file with table t(v).
  std::string Register(const std::string& file) {
    const std::string path = tmp_.Path() + "/" + file;
    auto [db, err] = toolkit::db::Open("sqlite3", path);
    // The CHECK gives the tests a statement that is valid SQL but fails when run: inserting a
    // negative number.
    EXPECT_FALSE(db->Exec("CREATE TABLE IF NOT EXISTS t (v integer CHECK (v >= 0))").second);
    (void)db->Close();
    toolkit::db::ConfigDatasource(Id(), path, "sqlite3", "sqlite3", "[", "]");
    return path;
  }
  // Usable just while a test is running, since GoogleTest has no current test otherwise.
  static std::string Id() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }
  // Counts over a fresh connection, so it sees committed rows and not those of a transaction still
  // open elsewhere.
  static std::int64_t Count(const std::string& path) {
    auto [db, err] = toolkit::db::Open("sqlite3", path);
    auto [rows, queryErr] = db->Query("SELECT count(*) FROM t");
    (void)db->Close();
    // Stays -1 when the query fails, which no real count can equal.
    std::int64_t n = -1;
    if (!queryErr) rows.at(0).at(0).AsInt64(n);
    return n;
  }

  test::TempDir tmp_;
};

TEST_F(DAOHelperTest, ExecSQLKeepsOneConnectionUntilTheDatasourceIsReconfigured) {
  const std::string first = Register("first.db");
  auto dao = NewDAOHelper(Id());
  const project::db::Any one[] = {1};
  auto [rows, failed, err] = dao.ExecSQL("INSERT INTO t VALUES (?)", one);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(rows, 1);
  // Kept to compare identity: the second statement must run on this same handle.
  const toolkit::db::DBConn* conn = dao.Conn.get();
  EXPECT_EQ(dao.DriverName, "sqlite3");
  EXPECT_EQ(dao.FieldPrefix, "[");
  EXPECT_EQ(dao.FieldSuffix, "]");
  std::tie(rows, failed, err) = dao.ExecSQL("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(dao.Conn.get(), conn);

  const std::string second = Register("second.db");  // a new connection string resets the handle
  // The helper still holds the old handle, already closed; the next ExecSQL is what replaces it.
  EXPECT_TRUE(dao.Conn->IsClosed());
  std::tie(rows, failed, err) = dao.ExecSQL("INSERT INTO t VALUES (3)");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_NE(dao.Conn.get(), conn);
  EXPECT_FALSE(dao.Conn->IsClosed());
  EXPECT_FALSE(dao.Close());
  EXPECT_FALSE(dao.Conn);
  // Values 1 and 2 went to the first file, and 3 to the second after the reconfiguration.
  EXPECT_EQ(Count(first), 2);
  EXPECT_EQ(Count(second), 1);
}

TEST_F(DAOHelperTest, AFailingStatementReturnsItsTextAndKeepsTheConnection) {
  Register("a.db");
  auto dao = NewDAOHelper(Id());
  auto [rows, failed, err] = dao.ExecSQL("INSERT INTO t VALUES (-1)");
  // A failed statement reports -1 rows, so it differs from one that ran and changed none.
  EXPECT_EQ(rows, -1);
  EXPECT_EQ(failed, "INSERT INTO t VALUES (-1)");
  EXPECT_EQ(err.Code(), toolkit::db::ErrCodeData);
  ASSERT_TRUE(dao.Conn);
  // Works on the connection that has just seen the failure, and a success hands back an empty
  // statement text.
  std::tie(rows, failed, err) = dao.ExecSQL("INSERT INTO t VALUES (1)");
  EXPECT_FALSE(err);
  EXPECT_EQ(failed, "");
}

TEST_F(DAOHelperTest, UnpreparableConnectionsFailWithoutRunningAndCloseCleanly) {
  // Configured, but with a driver that is not registered, so it fails later than the datasource
  // that is not configured at all.
  toolkit::db::ConfigDatasource("DAOHelperTest-mysql", "x", "mysql", "mysql", "", "");
  struct Case {
    std::string datasource;
    std::string message;
  };
  for (const Case& c : {Case{"DAOHelperTest-none", "Datasource[DAOHelperTest-none] not config!"},
                        Case{"DAOHelperTest-mysql", "sql: unknown driver \"mysql\""}}) {
    auto dao = NewDAOHelper(c.datasource);
    EXPECT_EQ(dao.PrepareDBConn().Message(), c.message);
    auto [rows, failed, err] = dao.ExecSQL("SELECT 1");
    EXPECT_EQ(rows, -1);
    // Empty because no statement was run; a statement that runs and fails returns its text here.
    EXPECT_EQ(failed, "");
    EXPECT_EQ(err.Message(), c.message);
    EXPECT_FALSE(dao.Conn);
    EXPECT_FALSE(dao.Close());
  }
}

TEST_F(DAOHelperTest, CloseCommitsAnOpenTransactionUnlessItsLastStatementFailed) {
  const std::string path = Register("tx.db");
  struct Case {
    const char* last;
    std::int64_t kept;
  };
  // Both cases write to the same file, so each is measured against the count left by the one
  // before: 0 + 2 = 2, then 2 + 0 = 2.
  std::int64_t before = 0;
  for (const Case& c : {Case{"INSERT INTO t VALUES (2)", 2}, Case{"INSERT INTO t VALUES (-2)", 0}}) {
    auto dao = NewDAOHelper(Id());
    // Opens Conn, which is needed before Begin can be called on it directly.
    ASSERT_FALSE(dao.PrepareDBConn());
    ASSERT_FALSE(dao.Conn->Begin());
    ASSERT_FALSE(std::get<2>(dao.ExecSQL("INSERT INTO t VALUES (1)")));
    // Not checked, because the second case is meant to fail here. That failure makes Close undo
    // the successful insert of 1 as well.
    dao.ExecSQL(c.last);
    // Rolling back is not an error either: Close reports success in both cases.
    EXPECT_FALSE(dao.Close()) << c.last;
    EXPECT_EQ(Count(path), before + c.kept) << c.last;
    before = Count(path);
  }
}

}  // namespace
