// Every driver against a real database: SQLite files natively and through ODBC, and the
// test PostgreSQL server through libpq and through ODBC (skipped when it is not running).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "db_test_support.h"
#include "support/temp_dir.h"
#include "toolkit/base/format.h"
#include "toolkit/db/sql.h"

namespace toolkit::db {
namespace {

using toolkit::base::Any;
using toolkit::base::Bytes;
using toolkit::base::DateTime;
using toolkit::base::Sprintf;

struct Target {
  std::string name;
  std::string driver;
  bool postgres;                                                  // the dialect, and whether server-side tests apply
  std::function<std::string(const std::string& dir)> connstring;  // "" when unavailable
  std::string unavailable;                                        // why, when it is
};

std::string SqliteOdbcConnstring([[maybe_unused]] const std::string& dir) {
#ifdef _WIN32
  return "";
#else
  return "Driver=SQLite3;Database=" + dir + "/odbc.db";
#endif
}

std::string PrintTarget(const testing::TestParamInfo<Target>& info) { return info.param.name; }
void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

class DriverTest : public testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    connstring_ = GetParam().connstring(dir_.Path());
    if (connstring_.empty()) GTEST_SKIP() << GetParam().unavailable;
    Error err;
    std::tie(db_, err) = Open(GetParam().driver, connstring_);
    ASSERT_FALSE(err) << err.Message();
  }
  void TearDown() override {
    for (const std::string& table : tables_) db_->Exec("DROP TABLE " + table);
    if (db_) (void)db_->Close();
  }

  // A fresh table for this test, dropped at the end: "CREATE TABLE <name>(<columns>)".
  std::string Table(const std::string& columns) {
    std::string name = test::UniqueName("t");
    auto [result, err] = db_->Exec(Sprintf("CREATE TABLE %s(%s)", name, columns));
    EXPECT_FALSE(err) << err.Message();
    tables_.push_back(name);
    return name;
  }

  void ExpectOk(const std::pair<Result, Error>& out) { EXPECT_FALSE(out.second) << out.second.Message(); }

  std::vector<std::int64_t> Keys(DB& db, const std::string& table) {
    auto [rows, err] = db.Query(Sprintf("SELECT k FROM %s ORDER BY k", table));
    EXPECT_FALSE(err) << err.Message();
    std::vector<std::int64_t> keys;
    for (const Row& row : rows) {
      std::int64_t k = 0;
      row.at(0).AsInt64(k);
      keys.push_back(k);
    }
    return keys;
  }

  bool Postgres() const { return GetParam().postgres; }

  test::TempDir dir_;
  std::string connstring_;
  std::shared_ptr<DB> db_;
  std::vector<std::string> tables_;
};

TEST_P(DriverTest, BindsEveryKindOfArgument) {
  const std::string table = Table(
      Postgres() ? "id integer PRIMARY KEY, t text, i bigint, f double precision, b boolean, y bytea, dt timestamp"
                 : "id INTEGER PRIMARY KEY, t TEXT, i INTEGER, f REAL, b INTEGER, y BLOB, dt TEXT");
  const auto instant = std::chrono::system_clock::from_time_t(1709618828);  // 2024-03-05 06:07:08 UTC
  const bool boolAsText = GetParam().name != "postgres";  // SQLite has no booleans; psqlODBC sends them as chars
  struct Case {
    const char* column;
    Any arg;
    std::string readBack;  // default text of the value read back
  };
  const Case cases[] = {
      {"t", Any("温度 O'Brien \\ ? \t"), "温度 O'Brien \\ ? \t"},
      {"t", Any(""), ""},
      {"t", Any(), "<nil>"},
      {"t", Any(toolkit::base::AnyList{Any("a"), Any(1)}), "[a 1]"},
      {"i", Any(static_cast<std::int8_t>(-5)), "-5"},
      {"i", Any(static_cast<std::int16_t>(300)), "300"},
      {"i", Any(static_cast<std::int32_t>(-70000)), "-70000"},
      {"i", Any(static_cast<std::int64_t>(1) << 40), "1099511627776"},
      {"i", Any(toolkit::base::PlatformInt{7}), "7"},
      {"i", Any(static_cast<std::uint32_t>(4000000000u)), "4000000000"},
      {"f", Any(1.5f), "1.5"},
      {"f", Any(-2.25), "-2.25"},
      {"b", Any(true), boolAsText ? "1" : "true"},
      {"b", Any(false), boolAsText ? "0" : "false"},
      {"y", Any(Bytes{0x00, 0x7F, 0xFF}), "[0 127 255]"},
      {"y", Any(Bytes{}), "[]"},
      {"dt", Any(DateTime{instant, 8 * 3600}), "2024-03-05 14:07:08"},
  };
  int id = 0;
  for (const Case& c : cases) {
    ++id;
    SCOPED_TRACE(Sprintf("%s %s", c.column, c.arg.TypeName()));
    ExpectOk(db_->Exec(Sprintf("INSERT INTO %s(id, %s) VALUES(?, ?)", table, c.column), {id, c.arg}));
    auto [rows, err] = db_->Query(Sprintf("SELECT %s FROM %s WHERE id = ?", c.column, table), {id});
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(rows.size(), 1u);
    std::string got = rows[0].at(0).DefaultText();
    if (std::string_view(c.column) == "dt") got = got.substr(0, 19);  // SQLite's ODBC driver adds ".000"
    EXPECT_EQ(got, c.readBack);
  }

  auto [result, err] =
      db_->Exec(Sprintf("INSERT INTO %s(id, i) VALUES(?, ?)", table), {100, static_cast<std::uint64_t>(1) << 63});
  EXPECT_EQ(err.Code(), ErrCodeData) << err.Message();
}

TEST_P(DriverTest, ReportsRowsAffected) {
  const std::string table = Table("k integer PRIMARY KEY, v text");
  ExpectOk(db_->Exec(Sprintf("INSERT INTO %s(k, v) VALUES(1, 'a'), (2, 'a'), (3, 'b')", table)));
  auto [result, err] = db_->Exec(Sprintf("UPDATE %s SET v = ? WHERE v = ?", table), {"c", "a"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(result.RowsAffected().first, 2);
  std::tie(result, err) = db_->Exec(Sprintf("DELETE FROM %s WHERE v = ?", table), {"none"});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(result.RowsAffected().first, 0);
}

TEST_P(DriverTest, SavepointIsolatesAFailingStatementInATransaction) {
  const std::string table = Table("k integer PRIMARY KEY");
  const std::string insert = Sprintf("INSERT INTO %s(k) VALUES(?)", table);
  auto [tx, err] = db_->Begin();
  ASSERT_FALSE(err) << err.Message();
  ExpectOk(tx->Exec(insert, {1}));
  ExpectOk(tx->Exec("SAVEPOINT g"));
  EXPECT_EQ(tx->Exec(insert, {1}).second.Code(), ErrCodeData);
  ExpectOk(tx->Exec("ROLLBACK TO SAVEPOINT g"));
  ExpectOk(tx->Exec("RELEASE SAVEPOINT g"));
  ExpectOk(tx->Exec(insert, {2}));
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(Keys(*db_, table), (std::vector<std::int64_t>{1, 2}));

  std::tie(tx, err) = db_->Begin();
  ASSERT_FALSE(err) << err.Message();
  ExpectOk(tx->Exec(insert, {3}));
  ASSERT_FALSE(tx->Rollback());
  EXPECT_EQ(Keys(*db_, table), (std::vector<std::int64_t>{1, 2}));
  EXPECT_TRUE(IsCannotServe(tx->Exec(insert, {4}).second));  // finished
}

TEST_P(DriverTest, ATransactionRunAsAWholeKeepsAllOfItsStatementsOrNone) {
  const std::string table = Table("k integer PRIMARY KEY");
  const std::string one = Sprintf("INSERT INTO %s(k) VALUES(?)", table);
  const std::string two = Sprintf("INSERT INTO %s(k) VALUES(?),(?)", table);
  const std::vector<Any> args = {1, 2, 3, 4, 5, 1};
  auto statement = [&](const std::string& text, std::size_t from, std::size_t count) {
    return Statement{text, std::span<const Any>(args).subspan(from, count)};
  };
  // The last statement repeats key 1: refused, and nothing of the transaction is kept.
  const std::vector<Statement> refused = {statement(one, 1, 1), statement(two, 2, 2), statement(one, 5, 1)};
  const std::vector<Statement> accepted = {statement(one, 0, 1), statement(two, 1, 2), statement(two, 3, 2)};
  EXPECT_EQ(db_->ExecTransaction(accepted).Code(), 0);
  EXPECT_EQ(Keys(*db_, table), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  ExpectOk(db_->Exec(Sprintf("DELETE FROM %s WHERE k > 1", table)));
  EXPECT_EQ(db_->ExecTransaction(refused).Code(), ErrCodeData);
  EXPECT_EQ(Keys(*db_, table), (std::vector<std::int64_t>{1}));
  // The connection that met the refusal serves the next transaction.
  EXPECT_EQ(db_->ExecTransaction(std::vector<Statement>{statement(two, 1, 2)}).Code(), 0);
  EXPECT_EQ(Keys(*db_, table), (std::vector<std::int64_t>{1, 2, 3}));
}

// Rows of two tables in one transaction (COPY after COPY on PostgreSQL): a row refused in the
// second batch keeps nothing of the first, and a batch without rows is left out.
TEST_P(DriverTest, RowsOfSeveralTablesAreStoredTogetherOrNotAtAll) {
  const std::string first = Table("k integer PRIMARY KEY");
  const std::string second = Table("k integer PRIMARY KEY, v varchar(8)");
  const std::string_view firstColumns[] = {"k"};
  const std::string_view secondColumns[] = {"k", "v"};
  auto store = [&](const std::vector<Any>& firstRows, const std::vector<Any>& secondRows) {
    const RowBatch batches[] = {{first, firstColumns, firstRows}, {second, secondColumns, secondRows}};
    auto [sync, err] = db_->InsertRowsSyncLater(batches);
    return err || !sync ? err : sync();
  };
  EXPECT_EQ(store({1, 2}, {10, "a", 11, "b"}).Code(), 0);
  EXPECT_EQ(store({}, {12, "c"}).Code(), 0);
  EXPECT_EQ(store({3}, {10, "again"}).Code(), ErrCodeData);
  EXPECT_EQ(Keys(*db_, first), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(Keys(*db_, second), (std::vector<std::int64_t>{10, 11, 12}));
}

TEST_P(DriverTest, ClassifiesWhatCannotBeServedApartFromRefusedData) {
  const std::string table = Table("k integer PRIMARY KEY, v text NOT NULL");
  ExpectOk(db_->Exec(Sprintf("INSERT INTO %s(k, v) VALUES(1, '温度 O''Brien')", table)));
  struct Case {
    const char* what;
    std::string statement;
    std::vector<Any> args;
    int code;
  };
  const Case cases[] = {
      {"missing table", "INSERT INTO no_such_table(k) VALUES(?)", {1}, ErrCodeCannotServe},
      {"missing table, inlined", "INSERT INTO no_such_table(k) VALUES(1)", {}, ErrCodeCannotServe},
      {"syntax", "INSERT INTO (k) VALUES(?)", {1}, ErrCodeCannotServe},
      {"too few arguments", Sprintf("INSERT INTO %s(k, v) VALUES(?, ?)", table), {2}, ErrCodeCannotServe},
      {"duplicate key", Sprintf("INSERT INTO %s(k, v) VALUES(?, ?)", table), {1, "x"}, ErrCodeData},
      {"duplicate key, inlined", Sprintf("INSERT INTO %s(k, v) VALUES(1, 'x')", table), {}, ErrCodeData},
      {"not null", Sprintf("INSERT INTO %s(k, v) VALUES(?, ?)", table), {3, Any()}, ErrCodeData},
  };
  for (const Case& c : cases) {
    auto [result, err] = db_->Exec(c.statement, c.args);
    EXPECT_EQ(err.Code(), c.code) << c.what << ": " << err.Message();
  }
  // The handle still serves after each kind of failure.
  auto [rows, err] = db_->Query(Sprintf("SELECT v FROM %s WHERE k = ?", table), {1});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], Any("温度 O'Brien"));
}

TEST_P(DriverTest, CommitOfATransactionTheServerFailedIsAnError) {
  if (GetParam().driver != "postgres") GTEST_SKIP() << "only PostgreSQL fails the whole transaction";
  const std::string table = Table("k integer PRIMARY KEY");
  const std::string insert = Sprintf("INSERT INTO %s(k) VALUES(?)", table);
  auto [tx, err] = db_->Begin();
  ASSERT_FALSE(err);
  ExpectOk(tx->Exec(insert, {1}));
  EXPECT_EQ(tx->Exec(insert, {1}).second.Code(), ErrCodeData);
  EXPECT_TRUE(IsCannotServe(tx->Commit()));  // the server answered ROLLBACK
  EXPECT_TRUE(Keys(*db_, table).empty());
}

TEST_P(DriverTest, ValueTooLongForItsColumnIsTheStatementsOwnError) {
  if (!Postgres()) GTEST_SKIP() << "SQLite does not limit text lengths";
  const std::string table = Table("k integer, v varchar(4)");
  auto [result, err] = db_->Exec(Sprintf("INSERT INTO %s(k, v) VALUES(?, ?)", table), {1, "12345"});
  EXPECT_EQ(err.Code(), ErrCodeData) << err.Message();
  std::tie(result, err) = db_->Exec(Sprintf("INSERT INTO %s(k, v) VALUES(1, '12345')", table));
  EXPECT_EQ(err.Code(), ErrCodeData) << err.Message();
}

TEST_P(DriverTest, KilledConnectionIsDroppedAndTheNextStatementReconnects) {
  if (!Postgres()) GTEST_SKIP() << "needs a server";
  auto pid = [&](DB& db) {
    auto [rows, err] = db.Query("SELECT pg_backend_pid()");
    EXPECT_FALSE(err) << err.Message();
    std::int64_t value = 0;
    if (!rows.empty()) rows[0].at(0).AsInt64(value);
    return value;
  };
  const std::int64_t first = pid(*db_);
  auto [killer, openErr] = Open(GetParam().driver, connstring_);
  ASSERT_FALSE(openErr);
  auto [rows, killErr] = killer->Query("SELECT pg_terminate_backend(?)", {first});
  ASSERT_FALSE(killErr) << killErr.Message();
  (void)killer->Close();

  // The statement that meets the dead connection cannot be served; it is the only one.
  auto [result, err] = db_->Exec("SELECT 1");
  EXPECT_TRUE(IsCannotServe(err)) << err.Message();
  const std::int64_t second = pid(*db_);
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
}

// A session that takes no writes stands for a server that has become a standby or read-only:
// the write it refuses cannot be served, and the connection is not handed out again, so that
// a failover's new primary is found by the next connection (multi-host connection strings).
// Every way of writing: a statement, a pipelined transaction, COPY.
TEST_P(DriverTest, AConnectionThatRefusesAWriteAsReadOnlyIsDroppedAndTheNextWriteReconnects) {
  if (!Postgres()) GTEST_SKIP() << "SQLite has no read-only server to leave";
  const std::string table = Table("k integer PRIMARY KEY");
  const std::string insert = Sprintf("INSERT INTO %s(k) VALUES(?)", table);
  const std::string_view columns[] = {"k"};
  struct Case {
    const char* what;
    std::function<Error(std::int64_t k)> write;
  };
  const Case cases[] = {
      {"statement", [&](std::int64_t k) { return db_->Exec(insert, {k}).second; }},
      {"transaction",
       [&](std::int64_t k) {
         const std::vector<Any> args = {k};
         return db_->ExecTransaction(std::vector<Statement>{{insert, args}});
       }},
      {"copy",
       [&](std::int64_t k) {
         const std::vector<Any> values = {k};
         return db_->InsertRows({table, columns, values});
       }},
  };
  auto pid = [&] {
    auto [rows, err] = db_->Query("SELECT pg_backend_pid()");
    EXPECT_FALSE(err) << err.Message();
    std::int64_t value = 0;
    if (!rows.empty()) rows[0].at(0).AsInt64(value);
    return value;
  };
  std::vector<std::int64_t> stored;
  std::int64_t k = 0;
  for (const Case& c : cases) {
    // One statement at a time: the handle's one idle connection serves each of them.
    const std::int64_t readOnly = pid();
    ExpectOk(db_->Exec("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY"));
    const Error refused = c.write(++k);
    EXPECT_TRUE(IsCannotServe(refused)) << c.what << ": " << refused.Message();
    EXPECT_NE(refused.Message().find("25006"), std::string::npos) << c.what << ": " << refused.Message();
    EXPECT_NE(pid(), readOnly) << c.what << ": the read-only connection was handed out again";
    const Error err = c.write(k);
    EXPECT_FALSE(err) << c.what << ": " << err.Message();
    stored.push_back(k);
  }
  EXPECT_EQ(Keys(*db_, table), stored);
}

TEST_P(DriverTest, OpenDoesNotConnectAndTheFirstStatementReportsTheFailure) {
  const std::string bad = GetParam().driver == "sqlite3"    ? dir_.Path() + "/missing/folder/x.db"
                          : GetParam().driver == "postgres" ? "host=127.0.0.1 port=1 dbname=x user=x connect_timeout=5"
                          : Postgres() ? "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=1;Database=x;Uid=x;Pwd=x"
                                       : "Driver=NoSuchOdbcDriver;Database=x";
  auto [db, err] = Open(GetParam().driver, bad);
  ASSERT_FALSE(err) << err.Message();
  auto [result, execErr] = db->Exec("SELECT 1");
  EXPECT_TRUE(IsCannotServe(execErr)) << execErr.Message();
  EXPECT_FALSE(execErr.Message().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, DriverTest,
    testing::Values(Target{"sqlite3", "sqlite3", false, [](const std::string& dir) { return dir + "/native.db"; }, ""},
                    Target{"adodb_sqlite", "adodb", false, SqliteOdbcConnstring, test::kNoSqliteOdbc},
                    Target{"postgres", "postgres", true, [](const std::string&) { return test::Env("INGEST_TEST_PG"); },
                           "test PostgreSQL server not configured"},
                    Target{"adodb_postgres", "adodb", true,
                           [](const std::string&) { return test::Env("INGEST_TEST_PG_ODBC"); },
                           "test PostgreSQL server not configured"}),
    PrintTarget);

}  // namespace
}  // namespace toolkit::db
