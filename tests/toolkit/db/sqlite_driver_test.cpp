// What the native SQLite driver adds to the common driver tests.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"
#include "toolkit/db/sql.h"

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

}  // namespace
}  // namespace toolkit::db
