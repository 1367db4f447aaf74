// DBConn on a real SQLite file.
#include "toolkit/db/dbconn.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace toolkit::db {
namespace {

class DBConnTest : public testing::Test {
 protected:
  void SetUp() override {
    Error err;
    std::tie(db_, err) = Open("sqlite3", dir_.Path() + "/conn.db");
    ASSERT_FALSE(err);
    ASSERT_FALSE(db_->Exec("CREATE TABLE t(k INTEGER PRIMARY KEY)").second);
    conn_ = NewDBConnWithDriverName(db_, "sqlite3", "sqlite");
  }

  std::size_t Count() {
    auto [rows, err] = db_->Query("SELECT k FROM t");
    EXPECT_FALSE(err) << err.Message();
    return rows.size();
  }

  test::TempDir dir_;
  std::shared_ptr<DB> db_;
  std::unique_ptr<DBConn> conn_;
};

TEST_F(DBConnTest, CommitAndRollBackWithoutATransaction) {
  EXPECT_EQ(conn_->Commit().Message(), "None tx!");
  EXPECT_EQ(conn_->RollBack().Message(), "None tx!");
  EXPECT_FALSE(conn_->AutoDoneTrans());
  EXPECT_EQ(conn_->CloseDBFlag, 1);
  EXPECT_EQ(conn_->DriverName(), "sqlite3");
}

TEST_F(DBConnTest, ExecRecordsTheLastErrorAndCallsTheHooks) {
  std::string sent;
  std::string reported;
  Error reportedErr;
  conn_->OnExecSQLFunc = [&](std::string& statement, std::span<const Any>) {
    statement += " -- rewritten";
    sent = statement;
  };
  conn_->OnAfterExecuteSQLFunc = [&](const std::string& statement, const Error& err, std::span<const Any>) {
    reported = statement;
    reportedErr = err;
  };
  auto [rows, err] = conn_->ExecSql("INSERT INTO t(k) VALUES(?)", {1});
  EXPECT_FALSE(err);
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(sent, "INSERT INTO t(k) VALUES(?) -- rewritten");
  EXPECT_EQ(reported, "INSERT INTO t(k) VALUES(?)");

  std::tie(rows, err) = conn_->ExecSql("INSERT INTO t(k) VALUES(?)", {1});
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(err.Code(), ErrCodeData);
  EXPECT_EQ(conn_->LastOperaErr(), err);
  EXPECT_EQ(reportedErr, err);

  EXPECT_FALSE(conn_->Exec("INSERT INTO t(k) VALUES(2)").second);
  EXPECT_FALSE(conn_->LastOperaErr());
}

TEST_F(DBConnTest, BeginRoutesIntoTheTransactionUntilItEnds) {
  ASSERT_FALSE(conn_->Begin());
  EXPECT_EQ(conn_->Begin().Message(), "Tx already open!");
  EXPECT_FALSE(conn_->Exec("INSERT INTO t(k) VALUES(1)").second);
  ASSERT_FALSE(conn_->RollBack());
  EXPECT_EQ(Count(), 0u);

  // AutoDoneTrans commits after a success and rolls back after a failure.
  ASSERT_FALSE(conn_->Begin());
  EXPECT_FALSE(conn_->Exec("INSERT INTO t(k) VALUES(1)").second);
  ASSERT_FALSE(conn_->AutoDoneTrans());
  EXPECT_EQ(Count(), 1u);
  ASSERT_FALSE(conn_->Begin());
  EXPECT_FALSE(conn_->Exec("INSERT INTO t(k) VALUES(2)").second);
  EXPECT_TRUE(conn_->Exec("INSERT INTO t(k) VALUES(1)").second);
  ASSERT_FALSE(conn_->AutoDoneTrans());
  EXPECT_EQ(Count(), 1u);

  // After the end statements go to the handle again.
  EXPECT_FALSE(conn_->Exec("INSERT INTO t(k) VALUES(3)").second);
  EXPECT_EQ(Count(), 2u);
}

TEST_F(DBConnTest, CloseRollsBackAndClosesTheHandleOnlyWhenOwned) {
  conn_->CloseDBFlag = 0;
  ASSERT_FALSE(conn_->Begin());
  EXPECT_FALSE(conn_->Exec("INSERT INTO t(k) VALUES(1)").second);
  EXPECT_FALSE(conn_->Close());
  EXPECT_EQ(Count(), 0u);  // rolled back, and the shared handle still serves

  auto owner = NewDBConnWithDriverName(db_, "sqlite3", "sqlite");
  EXPECT_FALSE(owner->Close());
  EXPECT_EQ(db_->Exec("SELECT 1").second.Message(), "sql: database is closed");
}

TEST_F(DBConnTest, StalenessFollowsTheChangeCounter) {
  EXPECT_FALSE(conn_->IsClosed());  // no counter: never stale
  auto counter = std::make_shared<std::atomic<std::int32_t>>(5);
  conn_->ConfigChangeDNA(counter);
  EXPECT_FALSE(conn_->IsClosed());
  ++*counter;
  EXPECT_TRUE(conn_->IsClosed());
}

}  // namespace
}  // namespace toolkit::db
