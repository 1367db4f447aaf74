// The registry and SQLite's single connection under threads (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <shared_mutex>
#include <thread>

#include "db_test_support.h"
#include "support/temp_dir.h"
#include "toolkit/db/registry.h"

namespace toolkit::db {
namespace {

TEST(RegistryConcurrencyTest, ConcurrentOpensAndResetsShareHandlesWithoutDeadlock) {
  test::TempDir dir;
  const std::string ds = test::UniqueName("ds");
  ASSERT_TRUE(ConfigDatasource(ds, dir.Path() + "/c.db", "sqlite3", "sqlite", "", ""));
  const std::vector<std::string> cacheIds = {test::UniqueName("c"), test::UniqueName("c"), test::UniqueName("c")};
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < 6; ++t) {
    openers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto [db, entry, err] = OpenDBConnExWithChangeDNA(cacheIds[(t + i) % cacheIds.size()], ds, "");
        if (err || !db || !entry) ++failures;
      }
    });
  }
  std::thread resetter([&] {
    while (!stop) ResetDBConnByDatasourceid(ds);
  });
  for (auto& t : openers) t.join();
  stop = true;
  resetter.join();
  EXPECT_EQ(failures, 0);

  // Quiet again: every open of one cache id gives the same handle.
  for (const std::string& id : cacheIds) {
    auto [first, entry, err] = OpenDBConnExWithChangeDNA(id, ds, "");
    auto [second, again, err2] = OpenDBConnExWithChangeDNA(id, ds, "");
    EXPECT_EQ(first, second);
    EXPECT_EQ(entry, again);
  }
}

TEST(RegistryConcurrencyTest, OpensAfterAReconfigurationGetHandlesOfTheNewConfiguration) {
  test::TempDir dir;
  const std::string ds = test::UniqueName("ds");
  const std::string files[] = {dir.Path() + "/a.db", dir.Path() + "/b.db"};
  ASSERT_TRUE(ConfigDatasource(ds, files[0], "sqlite3", "sqlite", "", ""));
  const std::vector<std::string> cacheIds = {test::UniqueName("c"), test::UniqueName("c"), test::UniqueName("c")};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < 4; ++t) {
    openers.emplace_back([&, t] {
      for (std::size_t i = t; !done; ++i) {
        auto [db, entry, err] = OpenDBConnExWithChangeDNA(cacheIds[i % cacheIds.size()], ds, "");
        if (err || !db || !entry) ++failures;
      }
    });
  }
  // Only this thread reconfigures, so every open after a reconfiguration has returned must
  // give a handle of that configuration, never one an opener made from the one before.
  int unchanged = 0, stale = 0;
  for (int i = 1; i <= 200; ++i) {
    const std::string& file = files[i % 2];
    if (!ConfigDatasource(ds, file, "sqlite3", "sqlite", "", "")) ++unchanged;
    for (const std::string& id : cacheIds) {
      auto [db, entry, err] = OpenDBConnExWithChangeDNA(id, ds, "");
      if (err || !entry) {
        ++failures;
        continue;
      }
      std::shared_lock lock(entry->lock);
      if (!entry->config || entry->config->connstring != file) ++stale;
    }
  }
  done = true;
  for (auto& t : openers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(unchanged, 0);
  EXPECT_EQ(stale, 0);
}

TEST(SqliteConcurrencyTest, TransactionsWaitForTheConnectionOneAfterAnother) {
  test::TempDir dir;
  auto [db, err] = Open("sqlite3", dir.Path() + "/serial.db");
  ASSERT_FALSE(err);
  ASSERT_FALSE(db->Exec("CREATE TABLE t(k INTEGER PRIMARY KEY, seen INTEGER)").second);

  // Each transaction counts the rows it finds and adds one. Serialised on the handle's one
  // connection, none meets a busy database and together they see 0, 1, 2, ... rows.
  constexpr int kThreads = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) {
        auto [tx, txErr] = db->Begin();
        if (txErr) {
          ++failures;
          continue;
        }
        auto [rows, queryErr] = tx->Query("SELECT count(*) FROM t");
        std::int64_t seen = -1;
        if (!queryErr) rows.at(0).at(0).AsInt64(seen);
        if (tx->Exec("INSERT INTO t(k, seen) VALUES(?, ?)", {i * 100 + round, seen}).second || tx->Commit()) {
          ++failures;
        }
        if (db->Exec("UPDATE t SET seen = seen WHERE k = ?", {i}).second) ++failures;  // plain ones queue too
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto [rows, queryErr] = db->Query("SELECT seen FROM t ORDER BY seen");
  ASSERT_FALSE(queryErr);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kThreads * 5));
  for (std::size_t n = 0; n < rows.size(); ++n) EXPECT_EQ(rows[n][0], Any(static_cast<std::int64_t>(n)));
}

}  // namespace
}  // namespace toolkit::db
