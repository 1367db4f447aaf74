// What the native SQLite driver adds to the common driver tests.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/capture_logger.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "toolkit/db/drivers/wal_checkpointer.h"
#include "toolkit/db/sql.h"
#include "toolkit/log/logger.h"

namespace toolkit::db {
namespace {

std::string FirstValue(DB& db, const std::string& query) {
  auto [rows, err] = db.Query(query);
  EXPECT_FALSE(err) << err.Message();
  return rows.empty() || rows[0].empty() ? "" : rows[0][0].DefaultText();
}

TEST(SqliteDriverTest, CreatesTheFileWithWalAndNormalSync) {
  test::TempDir dir;
  for (const std::string& connstring : {dir.Path() + "/plain.db", "file:" + dir.Path() + "/uri.db?cache=private"}) {
    auto [db, err] = Open("sqlite3", connstring);
    ASSERT_FALSE(err);
    EXPECT_EQ(FirstValue(*db, "PRAGMA journal_mode"), "wal") << connstring;
    EXPECT_EQ(FirstValue(*db, "PRAGMA synchronous"), "1") << connstring;
    EXPECT_EQ(FirstValue(*db, "PRAGMA busy_timeout"), "5000") << connstring;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/plain.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.Path() + "/uri.db"));
}

TEST(SqliteDriverTest, RunsEveryStatementOfAScriptButOnlyOneWithArguments) {
  test::TempDir dir;
  auto [db, err] = Open("sqlite3", dir.Path() + "/script.db");
  ASSERT_FALSE(err);
  ASSERT_FALSE(db->Exec("CREATE TABLE a(x); CREATE TABLE b(x); INSERT INTO b VALUES(1);").second);
  EXPECT_EQ(FirstValue(*db, "SELECT count(*) FROM b"), "1");
  auto [result, twoErr] = db->Exec("INSERT INTO a VALUES(?); INSERT INTO b VALUES(2)", {1});
  EXPECT_TRUE(IsCannotServe(twoErr));
  EXPECT_EQ(FirstValue(*db, "SELECT count(*) FROM a"), "0");
}

std::uintmax_t FileSize(const std::string& file) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  return ec ? 0 : size;
}

// A thread of the connection's copies most of the log, and the log's pages still reach the
// database file. A writer that never pauses must not keep the log from starting over
// either: its file stays within the checkpointer's bound.
TEST(SqliteDriverTest, AFullLogIsCheckpointedIntoTheDatabaseFileAndStartsOver) {
  test::TempDir dir;
  const std::string path = dir.Path() + "/log.db";
  auto [db, err] = Open("sqlite3", path);
  ASSERT_FALSE(err);
  ASSERT_FALSE(db->Exec("CREATE TABLE t(b BLOB)").second);
  constexpr int kCommits = 6000;  // a page of 4 KiB each and the pages above it: several logs' worth
  std::uintmax_t largestLog = 0;
  for (int i = 0; i < kCommits; ++i) {
    ASSERT_FALSE(db->Exec("INSERT INTO t VALUES(zeroblob(4000))").second);
    largestLog = std::max(largestLog, FileSize(path + "-wal"));
  }
  EXPECT_TRUE(test::WaitUntil([&] { return FileSize(path) >= 4000u * 4096u; }));
  constexpr std::uintmax_t kFrameBytes = 24 + 4096;
  // The bound holds from the end of the pass that is running when the log reaches it.
  EXPECT_LE(largestLog, 2 * drivers::WalCheckpointer::kLogLimitPages * kFrameBytes) << "the log kept growing";
  EXPECT_EQ(FirstValue(*db, "SELECT count(*) FROM t WHERE length(b) = 4000"), std::to_string(kCommits));
}

// The checkpointer's own connection cannot open a database file that was deleted under the
// writer; the writer's commits then checkpoint by themselves and the log still starts over.
TEST(SqliteDriverTest, WithoutTheCheckpointersConnectionCommitsCheckpointThemselves) {
  auto logger = std::make_shared<test::CaptureLogger>();
  toolkit::log::SetLogger(logger);
  test::TempDir dir;
  const std::string path = dir.Path() + "/gone.db";
  auto [db, err] = Open("sqlite3", path);
  ASSERT_FALSE(err);
  ASSERT_FALSE(db->Exec("CREATE TABLE t(b BLOB)").second);
  std::filesystem::remove(path);
  constexpr int kCommits = 1500;  // past the 1000 pages at which SQLite's own hook checkpoints
  for (int i = 0; i < kCommits; ++i) ASSERT_FALSE(db->Exec("INSERT INTO t VALUES(zeroblob(4000))").second);
  const std::string warning = "sqlite: checkpoints stay with the committing connection: ";
  std::vector<std::string> warnings;
  for (const auto& line : logger->Lines()) {
    if (line.message.starts_with(warning)) warnings.push_back(line.message);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("unable to open database file"), std::string::npos) << warnings[0];
  // "PRAGMA wal_checkpoint" answers busy, pages in the log, pages copied.
  auto [rows, checkpointErr] = db->Query("PRAGMA wal_checkpoint(PASSIVE)");
  ASSERT_FALSE(checkpointErr);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_LT(std::stoi(rows[0][1].DefaultText()), drivers::WalCheckpointer::kCheckpointPages + 8)
      << "the log did not start over";
  EXPECT_EQ(FirstValue(*db, "SELECT count(*) FROM t"), std::to_string(kCommits));
}

}  // namespace
}  // namespace toolkit::db
