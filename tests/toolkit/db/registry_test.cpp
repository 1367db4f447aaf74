// The datasource registry and connection cache, on SQLite files (opening never connects).
#include "toolkit/db/registry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "db_test_support.h"
#include "support/temp_dir.h"
#include "toolkit/db/dbconn.h"

namespace toolkit::db {
namespace {

// Hands tests a registered datasource and a way to tie a DBConn to its cache entry. The fixed file
// names can repeat because gtest builds a new fixture, and with it a new dir_, for each test,
// whereas the ids outlive the fixture and must be unique.
class RegistryTest : public testing::Test {
 protected:
  // A fresh datasource id (the registry is process-wide) registered with a file in dir_.
  std::string Datasource(const std::string& file = "a.db") {
    std::string id = test::UniqueName("ds");
    // A first registration answers true as well, although no handle can be cached for the id yet.
    EXPECT_TRUE(ConfigDatasource(id, dir_.Path() + "/" + file, "sqlite3", "sqlite", "[", "]"));
    return id;
  }

  // The counter is a field of the entry, so its address is passed together with the entry's shared
  // pointer.
  static DBConn::ChangeCounter Counter(const std::shared_ptr<dbconn_item>& entry) {
    return DBConn::ChangeCounter(entry, &entry->changDNA);
  }

  test::TempDir dir_;
};

// Follows one entry's changDNA through the reconfigurations: 0 while only prefix, suffix or dbtype
// differ, 1 after a new connection string, 2 after a new driver.
TEST_F(RegistryTest, ConfigDatasourceTellsWhetherCachedHandlesWereAffected) {
  const std::string id = Datasource();
  // Must equal the path that Datasource() built, or the first call below would count as a change.
  const std::string conn = dir_.Path() + "/a.db";
  auto [db, entry, err] = OpenDBConnExWithChangeDNA(id, id, "");
  ASSERT_FALSE(err) << err.Message();

  EXPECT_FALSE(ConfigDatasource(id, conn, "sqlite3", "sqlite", "[", "]"));  // same values
  EXPECT_FALSE(ConfigDatasource(id, conn, "sqlite3", "other", "<", ">"));   // prefix, suffix, dbtype
  EXPECT_EQ(GetDatasourceFieldPrefixAndSuffix(id), std::make_pair(std::string("<"), std::string(">")));
  EXPECT_EQ(GetDatasourceDBType(id), "sqlite");  // dbtype never changes
  EXPECT_EQ(entry->changDNA, 0);
  EXPECT_EQ(entry->db, db);

  EXPECT_TRUE(ConfigDatasource(id, dir_.Path() + "/b.db", "sqlite3", "sqlite", "", ""));  // connection string
  EXPECT_EQ(entry->changDNA, 1);
  EXPECT_EQ(entry->db, nullptr);
  // The test still holds the handle that the entry gave up, so it can see that the handle was
  // closed and not merely forgotten.
  EXPECT_EQ(db->Exec("SELECT 1").second.Message(), "sql: database is closed");

  // Opening again puts a handle back for the next change to affect. The count goes on to 2 below
  // instead of restarting, so the reopen kept the counter.
  std::tie(db, entry, err) = OpenDBConnExWithChangeDNA(id, id, "");
  ASSERT_FALSE(err);
  // The path is the one set just before, which leaves the driver name as the only difference.
  EXPECT_TRUE(ConfigDatasource(id, dir_.Path() + "/b.db", "postgres", "sqlite", "", ""));  // driver
  EXPECT_EQ(entry->changDNA, 2);
  EXPECT_EQ(GetDatasourceDriverName(id), "postgres");
}

// A DBConn compares the counter with its value at the time of ConfigChangeDNA, so what matters is
// a change since then, not a count above zero.
TEST_F(RegistryTest, ConnectionsMadeBeforeAReconfigurationAreStale) {
  const std::string id = Datasource();
  auto [db, entry, err] = OpenDBConnExWithChangeDNA(id, id, "");
  ASSERT_FALSE(err);
  auto before = NewDBConnWithDriverName(db, "sqlite3", "sqlite");
  before->CloseDBFlag = 0;
  before->ConfigChangeDNA(Counter(entry));
  EXPECT_FALSE(before->IsClosed());

  ASSERT_TRUE(ConfigDatasource(id, dir_.Path() + "/b.db", "sqlite3", "sqlite", "", ""));
  EXPECT_TRUE(before->IsClosed());
  EXPECT_TRUE(IsCannotServe(before->Exec("SELECT 1").second));

  std::tie(db, entry, err) = OpenDBConnExWithChangeDNA(id, id, "");
  ASSERT_FALSE(err);
  auto after = NewDBConnWithDriverName(db, "sqlite3", "sqlite");
  // The counter already stands at 1 here. This connection takes that as its starting point and is
  // therefore open, while the earlier one started from 0.
  after->ConfigChangeDNA(Counter(entry));
  EXPECT_FALSE(after->IsClosed());
  EXPECT_FALSE(after->Exec("SELECT 1").second);
}

// Removing an unknown id answers false. Removing a known one moves the counter of the entry still
// held here, and lookups by that id then give empty results instead of failing.
TEST_F(RegistryTest, RemoveDatasourceResetsItsHandles) {
  EXPECT_FALSE(RemoveDatasource(test::UniqueName("unknown")));
  const std::string id = Datasource();
  auto [db, entry, err] = OpenDBConnExWithChangeDNA(id, id, "");
  ASSERT_FALSE(err);
  EXPECT_TRUE(RemoveDatasource(id));
  EXPECT_EQ(entry->changDNA, 1);
  EXPECT_FALSE(getDatasourceConfig(id));
  EXPECT_EQ(GetDatasourceDriverName(id), "");
  EXPECT_EQ(GetDatasourceFieldPrefixAndSuffix(id), std::make_pair(std::string(), std::string()));
}

TEST_F(RegistryTest, SameCacheIdDatasourceAndNameShareOneHandle) {
  const std::string id = Datasource();
  auto [first, entry, err] = OpenDBConnExWithChangeDNA(id, id, "");
  auto [second, again, err2] = OpenDBConnExWithChangeDNA(id, id, "");
  ASSERT_FALSE(err);
  ASSERT_FALSE(err2);
  EXPECT_EQ(first, second);
  EXPECT_EQ(entry, again);
  EXPECT_EQ(entry->id, id);
}

// Both placeholders in the file name become the third argument of the open, so
// "$dbname$-$dbname$.db" with "shop" gives "shop-shop.db".
TEST_F(RegistryTest, DatabaseNameReplacesEveryPlaceholder) {
  const std::string id = test::UniqueName("ds");
  ASSERT_TRUE(ConfigDatasource(id, dir_.Path() + "/$dbname$-$dbname$.db", "sqlite3", "sqlite", "", ""));
  auto [db, entry, err] = OpenDBConnExWithChangeDNA(id, id, "shop");
  ASSERT_FALSE(err);
  // Opening does not connect, so a statement has to run before the file can exist.
  ASSERT_FALSE(db->Exec("CREATE TABLE t(x)").second);
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() + "/shop-shop.db"));
  EXPECT_EQ(entry->repldbname, "shop");
}

// The cache id alone selects the entry. Asking for it with another datasource keeps the entry but
// closes its handle and raises changDNA from 0 to 1.
TEST_F(RegistryTest, ReopeningForAnotherDatasourceNeverReturnsTheOldHandle) {
  const std::string a = Datasource("a.db");
  const std::string b = Datasource("b.db");
  const std::string cacheId = test::UniqueName("cache");
  auto [old, entry, err] = OpenDBConnExWithChangeDNA(cacheId, a, "");
  ASSERT_FALSE(err);
  auto [fresh, same, err2] = OpenDBConnExWithChangeDNA(cacheId, b, "");
  ASSERT_FALSE(err2);
  EXPECT_EQ(entry, same);
  EXPECT_NE(old, fresh);
  EXPECT_EQ(entry->changDNA, 1);
  EXPECT_EQ(old->Exec("SELECT 1").second.Message(), "sql: database is closed");

  // Also when the new open fails: no handle for the unregistered datasource.
  auto [none, noEntry, err3] = OpenDBConnExWithChangeDNA(cacheId, "missing", "");
  EXPECT_EQ(none, nullptr);
  // The old handle is given up even though nothing replaces it, so a failed open leaves the entry
  // empty.
  EXPECT_EQ(entry->db, nullptr);
  EXPECT_EQ(fresh->Exec("SELECT 1").second.Message(), "sql: database is closed");
}

TEST_F(RegistryTest, UnregisteredDatasourceIsNamedAndItsEntryStays) {
  const std::string cacheId = test::UniqueName("cache");
  const std::string ds = test::UniqueName("nowhere");
  auto [db, entry, err] = OpenDBConnExWithChangeDNA(cacheId, ds, "");
  EXPECT_EQ(db, nullptr);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(err.Message(), "Datasource[" + ds + "] not config!");
  // An entry created by this call would carry "other"; finding ds shows that the failed open left
  // its entry in the cache, although it returned none.
  EXPECT_EQ(checkCreateDBConn(cacheId, "other")->datasourceid, ds);  // the entry made by the open
}

// Registration accepts a driver name that nothing implements, and the error appears only at the
// open. Unlike with an unregistered datasource, the entry is returned, with its configuration
// filled in.
TEST_F(RegistryTest, UnknownDriverGivesTheInterfacesErrorWithTheEntry) {
  const std::string id = test::UniqueName("ds");
  ASSERT_TRUE(ConfigDatasource(id, "x", "mysql", "mysql", "", ""));
  auto [db, entry, err] = OpenDBConnExWithChangeDNA(id, id, "");
  EXPECT_EQ(db, nullptr);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(err.Message(), "sql: unknown driver \"mysql\"");
  EXPECT_EQ(entry->config->drivername, "mysql");
}

}  // namespace
}  // namespace toolkit::db
