// SQLite commits from many threads at once, under ThreadSanitizer too: they share the log's
// syncs, which run after the connection is handed back.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "toolkit/db/sql.h"

namespace toolkit::db {
namespace {

// Commits from many threads share the log's syncs and each returns once its own is done: all
// of them are there, whichever way each was made.
TEST(SqliteDriverTest, ConcurrentCommitsAreAllStored) {
  test::TempDir dir;
  auto [db, err] = Open("sqlite3", dir.Path() + "/many.db");
  ASSERT_FALSE(err);
  ASSERT_FALSE(db->Exec("CREATE TABLE t(x)").second);
  constexpr int kThreads = 8;
  constexpr int kCommits = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCommits; ++i) {
        const Any value[] = {Any(t * kCommits + i)};
        const std::string_view column[] = {"x"};
        Error stored;
        if (i % 3 == 0) {
          stored = db->Exec("INSERT INTO t VALUES(?)", value).second;
        } else if (i % 3 == 1) {
          stored = db->InsertRows({"t", column, value});
        } else if (auto [tx, beginErr] = db->Begin(); beginErr) {
          stored = beginErr;
        } else if (!(stored = tx->Exec("INSERT INTO t VALUES(?)", value).second)) {
          stored = tx->Commit();
        }
        if (stored) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  auto [rows, countErr] = db->Query("SELECT count(DISTINCT x) FROM t");
  ASSERT_FALSE(countErr);
  EXPECT_EQ(rows.at(0).at(0).DefaultText(), std::to_string(kThreads * kCommits));
}

}  // namespace
}  // namespace toolkit::db
