// The monthly partitioned readings table (conf/schema/postgres-partitioned.sql) on the
// PostgreSQL server scripts/test starts: rows reach the partition of their month, a month made
// late takes its rows over from the default partition, retention drops whole months only, and
// the built service stores into the table. Each test has a schema of its own, dropped at the
// end; skipped without the server (INGEST_TEST_PG).
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/ingest_service.h"
#include "support/process.h"
#include "toolkit/base/platform.h"
#include "toolkit/db/db_test_support.h"
#include "toolkit/db/sql.h"

namespace {

using toolkit::db::Any;
using Placement = std::vector<std::pair<std::string, std::string>>;  // ftime, partition

class PartitionedTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string server = test::Env("INGEST_TEST_PG");
    if (server.empty()) GTEST_SKIP() << "no PostgreSQL server (INGEST_TEST_PG)";
    schema_ = test::UniqueName("partitioned");
    admin_ = Open(server);
    ASSERT_FALSE(admin_->Exec("CREATE SCHEMA " + schema_).second);
    // Every connection of the pool, the service's too, finds the tables in the test's schema.
    connstring_ = server + " options=-csearch_path=" + schema_;
    db_ = Open(connstring_);
    const std::string schema = test::Process::ReadAll(INGEST_SOURCE_DIR "/conf/schema/postgres-partitioned.sql");
    ASSERT_FALSE(schema.empty());
    ASSERT_FALSE(db_->Exec(schema).second);
  }

  void TearDown() override {
    if (db_) (void)db_->Close();
    if (!admin_) return;
    EXPECT_FALSE(admin_->Exec("DROP SCHEMA " + schema_ + " CASCADE").second);
    (void)admin_->Close();
  }

  static std::shared_ptr<toolkit::db::DB> Open(const std::string& connstring) {
    auto [db, err] = toolkit::db::Open("postgres", connstring);
    EXPECT_FALSE(err) << err.Message();
    return db;
  }

  // The one integer a statement such as "SELECT device_rt_make_partitions(2)" returns.
  std::int64_t Number(const std::string& query) {
    auto [rows, err] = db_->Query(query);
    EXPECT_FALSE(err) << query << ": " << err.Message();
    std::int64_t n = -1;
    if (rows.size() == 1 && rows[0].size() == 1) rows[0][0].AsInt64(n);
    return n;
  }

  // Where each row of device_rt is stored, by ftime.
  Placement Rows() {
    auto [rows, err] = db_->Query("SELECT ftime, tableoid::regclass::text FROM device_rt ORDER BY ftime");
    EXPECT_FALSE(err) << err.Message();
    Placement out;
    for (const auto& row : rows) out.emplace_back(row[0].DefaultText(), row[1].DefaultText());
    return out;
  }

  // Stores one row per time with the service's INSERT: one statement, bound values.
  void Insert(const std::vector<std::string>& times) {
    std::string sql = "INSERT INTO device_rt (fid, fbatchid, fsid, fval1, fval2, ftime) VALUES ";
    std::vector<Any> args;
    for (const std::string& time : times) {
      sql += args.empty() ? "(?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?)";
      const std::string fid = "FID" + std::to_string(args.size() / 6);
      args.insert(args.end(), {Any(fid), Any("1_261216093000"), Any(16), Any("21.5"), Any("40.2"), Any(time)});
    }
    ASSERT_FALSE(db_->Exec(sql, args).second);
  }

  std::string schema_;
  std::string connstring_;
  std::shared_ptr<toolkit::db::DB> admin_;
  std::shared_ptr<toolkit::db::DB> db_;
};

TEST_F(PartitionedTableTest, RowsGoToTheirMonthAndRetentionDropsWholeMonths) {
  // The service's check that its table takes writes.
  ASSERT_FALSE(db_->Exec("DELETE FROM device_rt WHERE 1 = 0").second);

  EXPECT_EQ(Number("SELECT device_rt_make_partitions(2, '2026-11-15')"), 3);
  EXPECT_EQ(Number("SELECT device_rt_make_partitions(2, '2026-11-15')"), 0);
  Insert({"2026-11-30 23:59:59", "2026-12-01 00:00:00", "2027-01-31 12:00:00", "2031-05-01 08:00:00"});
  EXPECT_EQ(Rows(), (Placement{{"2026-11-30 23:59:59", "device_rt_202611"},
                               {"2026-12-01 00:00:00", "device_rt_202612"},
                               {"2027-01-31 12:00:00", "device_rt_202701"},
                               {"2031-05-01 08:00:00", "device_rt_default"}}));

  // A month made after its rows arrived takes them over from the default partition.
  EXPECT_EQ(Number("SELECT device_rt_make_partitions(0, '2031-05-20')"), 1);
  EXPECT_EQ(Rows().back(), std::make_pair(std::string("2031-05-01 08:00:00"), std::string("device_rt_203105")));

  // In January 2027, keeping one month before the current one: November 2026 goes.
  EXPECT_EQ(Number("SELECT device_rt_drop_partitions_before(1, '2027-01-10')"), 1);
  EXPECT_EQ(Number("SELECT device_rt_drop_partitions_before(1, '2027-01-10')"), 0);
  EXPECT_EQ(Number("SELECT count(*) FROM pg_class WHERE relname = 'device_rt_202611'"), 0);
  EXPECT_EQ(Rows(), (Placement{{"2026-12-01 00:00:00", "device_rt_202612"},
                               {"2027-01-31 12:00:00", "device_rt_202701"},
                               {"2031-05-01 08:00:00", "device_rt_203105"}}));
}

TEST_F(PartitionedTableTest, TheServiceStoresIntoThePartitionOfTheMonth) {
  // Today by the clock the service stamps its rows with, and the next month for a test that
  // runs across the turn of a month.
  const std::time_t now = std::time(nullptr);
  const std::tm local = toolkit::base::LocalCalendar(now);
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", &local);
  EXPECT_EQ(Number("SELECT device_rt_make_partitions(1, '" + std::string(today) + "')"), 2);

  e2e::IngestService service;
  service.WriteDatasourceFile(e2e::DatasourceFile("main", "postgres", connstring_));
  ASSERT_TRUE(service.Start()) << service.Logs();
  auto reply = service.Post(e2e::DataBody("0010:temp\nt:21.5\nh:40.2\n0011:temp\nt:22.5\nh:41.2"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"code":0})");

  const Placement rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& [ftime, partition] : rows) {
    EXPECT_EQ(partition, "device_rt_" + ftime.substr(0, 4) + ftime.substr(5, 2)) << ftime;
  }
}

}  // namespace
