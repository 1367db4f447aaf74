// PostgreSQL that does not answer, and connections that break at COMMIT: every wait ends
// within the time-out or when waits are abandoned, and a commit whose answer is lost is
// reported as such once its session has ended (skipped without the test server).
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "db_test_support.h"
#include "support/pg_cut_proxy.h"
#include "support/wait.h"
#include "toolkit/base/format.h"
#include "toolkit/db/sql.h"
#include "toolkit/db/wait_limits.h"

namespace toolkit::db {
namespace {

using namespace std::chrono_literals;
using toolkit::base::Sprintf;

class PostgresFaultsTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = test::Env("INGEST_TEST_PG");
    if (server_.empty()) GTEST_SKIP() << "test PostgreSQL server not configured";
    direct_ = OpenOrFail(server_);
    table_ = test::UniqueName("faults");
    ASSERT_FALSE(direct_->Exec("CREATE TABLE " + table_ + "(k text PRIMARY KEY)").second);
  }
  void TearDown() override {
    SetDatabaseTimeout(10s);
    AbandonWaits(false);
    if (direct_) {
      direct_->Exec("DROP TABLE IF EXISTS " + table_);
      (void)direct_->Close();
    }
  }

  static std::shared_ptr<DB> OpenOrFail(const std::string& connstring) {
    auto [db, err] = Open("postgres", connstring);
    EXPECT_FALSE(err) << err.Message();
    return db;
  }

  // A handle whose connections go through proxy.
  static std::shared_ptr<DB> OpenThrough(const test::PgCutProxy& proxy) {
    return OpenOrFail(Sprintf("host=127.0.0.1 port=%d dbname=ingest_test user=svc sslmode=disable gssencmode=disable",
                              static_cast<int>(proxy.Port())));
  }

  bool Stored(const std::string& key) {
    auto [rows, err] = direct_->Query("SELECT 1 FROM " + table_ + " WHERE k = ?", {Any(key)});
    EXPECT_FALSE(err) << err.Message();
    return !rows.empty();
  }

  std::string server_;
  std::string table_;
  std::shared_ptr<DB> direct_;
};

TEST_F(PostgresFaultsTest, AStatementPastTheTimeOutFailsAndItsTransactionIsNotKept) {
  SetDatabaseTimeout(300ms);
  auto db = OpenOrFail(server_);
  auto [tx, beginErr] = db->Begin();
  ASSERT_FALSE(beginErr) << beginErr.Message();
  ASSERT_FALSE(tx->Exec("INSERT INTO " + table_ + " VALUES (?)", {Any("held")}).second);
  const auto started = std::chrono::steady_clock::now();
  Error err = tx->Exec("SELECT pg_sleep(3)").second;
  EXPECT_TRUE(IsCannotServe(err)) << err.Message();
  EXPECT_NE(err.Message().find("no answer"), std::string::npos) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(tx->Commit());  // the connection is gone: nothing can be committed
  // A fresh connection serves the next statement.
  SetDatabaseTimeout(10s);
  EXPECT_FALSE(db->Exec("SELECT 1").second);
  EXPECT_FALSE(Stored("held"));
  (void)db->Close();
}

TEST_F(PostgresFaultsTest, AbandonedWaitsEndAtOnceAndLaterOnesDoNotStart) {
  auto db = OpenOrFail(server_);
  const std::string sleepQuery = "SELECT pg_sleep(10) AS " + table_;  // the name tells this query apart
  auto sleeping = std::async(std::launch::async, [&] { return db->Exec(sleepQuery).second; });
  ASSERT_TRUE(test::WaitUntil([&] {
    auto [rows, err] =
        direct_->Query("SELECT 1 FROM pg_stat_activity WHERE state = 'active' AND query = ?", {Any(sleepQuery)});
    return !err && !rows.empty();
  })) << "the query never ran";
  const auto abandoned = std::chrono::steady_clock::now();
  AbandonWaits(true);
  ASSERT_EQ(sleeping.wait_for(3s), std::future_status::ready);
  Error err = sleeping.get();
  EXPECT_TRUE(IsCannotServe(err)) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - abandoned, 2s);
  // A new connection is not even attempted while abandoned.
  auto fresh = OpenOrFail(server_);
  EXPECT_TRUE(IsCannotServe(fresh->Exec("SELECT 1").second));
  AbandonWaits(false);
  EXPECT_FALSE(fresh->Exec("SELECT 1").second);
  (void)fresh->Close();
  (void)db->Close();
}

// The connection breaks at COMMIT, before the server has it or after it has answered: the
// caller is told the outcome is unknown, and the data then tells which it was.
TEST_F(PostgresFaultsTest, ACommitWhoseAnswerIsLostIsReportedUnknownAndTheDataTellsTheOutcome) {
  test::PgCutProxy proxy(static_cast<std::uint16_t>(std::stoi(test::Env("PG_TEST_PORT"))));
  ASSERT_NE(proxy.Port(), 0);
  auto viaProxy = OpenThrough(proxy);
  struct Case {
    test::PgCutProxy::Cut cut;
    const char* key;
    bool committed;
  };
  for (const Case& c : {Case{test::PgCutProxy::Cut::kBeforeServer, "cut-before", false},
                        Case{test::PgCutProxy::Cut::kAfterServer, "cut-after", true}}) {
    SCOPED_TRACE(c.key);
    auto [tx, beginErr] = viaProxy->Begin();
    ASSERT_FALSE(beginErr) << beginErr.Message();
    ASSERT_FALSE(tx->Exec("INSERT INTO " + table_ + " VALUES (?)", {Any(std::string(c.key))}).second);
    const int cutsBefore = proxy.Cuts();
    proxy.Arm(c.cut);
    Error err = tx->Commit();
    EXPECT_EQ(proxy.Cuts(), cutsBefore + 1);
    EXPECT_EQ(err.Code(), ErrCodeCommitUnknown) << err.Message();
    EXPECT_EQ(err.Message().find("could not be seen to end"), std::string::npos) << err.Message();
    EXPECT_EQ(Stored(c.key), c.committed);
  }
  (void)viaProxy->Close();
}

// The server commits and then answers nothing, to the probe either, as a frozen server
// would: its session cannot be seen to end, so the data cannot tell yet and the outcome is
// reported unsettled, after the time-outs of the COMMIT and of the probe, not later.
TEST_F(PostgresFaultsTest, ACommitAnsweredByASilentServerIsUnsettledWithinTwoTimeOuts) {
  test::PgCutProxy proxy(static_cast<std::uint16_t>(std::stoi(test::Env("PG_TEST_PORT"))));
  ASSERT_NE(proxy.Port(), 0);
  auto viaProxy = OpenThrough(proxy);
  auto [tx, beginErr] = viaProxy->Begin();
  ASSERT_FALSE(beginErr) << beginErr.Message();
  ASSERT_FALSE(tx->Exec("INSERT INTO " + table_ + " VALUES (?)", {Any("silenced")}).second);
  SetDatabaseTimeout(1s);
  proxy.Arm(test::PgCutProxy::Cut::kFallSilent);
  const auto started = std::chrono::steady_clock::now();
  Error err = tx->Commit();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3500ms);
  EXPECT_EQ(proxy.Cuts(), 1);
  EXPECT_EQ(err.Code(), ErrCodeCommitUnsettled) << err.Message();
  EXPECT_NE(err.Message().find("the outcome is unknown"), std::string::npos) << err.Message();
  EXPECT_TRUE(Stored("silenced"));
  (void)viaProxy->Close();
}

}  // namespace
}  // namespace toolkit::db
