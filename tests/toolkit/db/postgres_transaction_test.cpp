// Transactions run on PostgreSQL as one pipeline (DB::ExecTransaction) and rows stored with
// COPY (DB::InsertRows): what is kept after a success, a refused statement or row, a broken
// connection, a lost COMMIT answer and an ended wait, and whether the same connection serves
// the next transaction (skipped without the test server).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "db_test_support.h"
#include "support/pg_cut_proxy.h"
#include "support/wait.h"
#include "toolkit/base/format.h"
#include "toolkit/db/driver.h"
#include "toolkit/db/sql.h"
#include "toolkit/db/wait_limits.h"

namespace toolkit::db {
namespace {

using namespace std::chrono_literals;
using toolkit::base::Bytes;
using toolkit::base::Sprintf;
using Keys = std::vector<std::int64_t>;

// The statements of one transaction, with the texts and values they refer to.
class Batch {
 public:
  Batch& Add(std::string text, std::vector<Any> args = {}) {
    texts_.push_back(std::move(text));
    args_.push_back(std::move(args));
    return *this;
  }
  // One multi-row INSERT of keys first.. into table(k, v), every row with value v.
  Batch& Rows(const std::string& table, std::int64_t first, int count, const std::string& v = "v") {
    std::string text = "INSERT INTO " + table + "(k, v) VALUES ";
    std::vector<Any> args;
    for (int i = 0; i < count; ++i) {
      text += i == 0 ? "(?, ?)" : ", (?, ?)";
      args.emplace_back(first + i);
      args.emplace_back(v);
    }
    return Add(std::move(text), std::move(args));
  }
  // Valid until the next Add.
  std::vector<Statement> Statements() const {
    std::vector<Statement> out;
    for (std::size_t i = 0; i < texts_.size(); ++i) out.push_back(Statement{texts_[i], args_[i]});
    return out;
  }

 private:
  std::vector<std::string> texts_;
  std::vector<std::vector<Any>> args_;
};

Keys Range(std::int64_t first, int count) {
  Keys keys;
  for (int i = 0; i < count; ++i) keys.push_back(first + i);
  return keys;
}

class PostgresTransactionTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = test::Env("INGEST_TEST_PG");
    if (server_.empty()) GTEST_SKIP() << "test PostgreSQL server not configured";
    direct_ = OpenOrFail(server_);
    db_ = OpenOrFail(server_);
    table_ = Create("k bigint PRIMARY KEY, v varchar(8)");
  }
  void TearDown() override {
    SetDatabaseTimeout(10s);
    AbandonWaits(false);
    if (db_) (void)db_->Close();
    if (!direct_) return;
    for (const std::string& drop : drops_) direct_->Exec(drop);
    (void)direct_->Close();
  }

  static std::shared_ptr<DB> OpenOrFail(const std::string& connstring) {
    auto [db, err] = Open("postgres", connstring);
    EXPECT_FALSE(err) << err.Message();
    return db;
  }

  // A fresh table, dropped at the end.
  std::string Create(const std::string& columns) {
    std::string name = test::UniqueName("tx");
    Error err = direct_->Exec(Sprintf("CREATE TABLE %s(%s)", name, columns)).second;
    EXPECT_FALSE(err) << err.Message();
    drops_.push_back("DROP TABLE IF EXISTS " + name);
    return name;
  }

  Keys Stored(const std::string& table) {
    auto [rows, err] = direct_->Query("SELECT k FROM " + table + " ORDER BY k");
    EXPECT_FALSE(err) << err.Message();
    Keys keys;
    for (const Row& row : rows) keys.push_back(*row[0].Get<std::int64_t>());
    return keys;
  }

  // The backend of the connection db would use next (its only one).
  static int BackendPid(DB& db) {
    auto [rows, err] = db.Query("SELECT pg_backend_pid()");
    EXPECT_FALSE(err) << err.Message();
    return rows.empty() ? 0 : static_cast<int>(*rows[0][0].Get<std::int64_t>());
  }

  // Whether the session of backend pid exists and matches condition (SQL on pg_stat_activity).
  bool Session(int pid, const std::string& condition = "true") {
    auto [rows, err] = direct_->Query("SELECT 1 FROM pg_stat_activity WHERE pid = ? AND " + condition, {Any(pid)});
    EXPECT_FALSE(err) << err.Message();
    return !rows.empty();
  }

  // Makes COMMIT of a transaction that wrote a row of table_ with v = 'hold' wait for the
  // advisory lock lockKey (a deferred constraint trigger takes it).
  void HoldCommitsOfHeldRows(std::int64_t lockKey) {
    const std::string function = test::UniqueName("hold");
    drops_.push_back("DROP FUNCTION IF EXISTS " + function);  // after the table and its trigger
    ASSERT_FALSE(direct_
                     ->Exec(Sprintf("CREATE FUNCTION %s() RETURNS trigger LANGUAGE plpgsql AS "
                                    "$$ BEGIN PERFORM pg_advisory_xact_lock(%d); RETURN NULL; END $$",
                                    function, lockKey))
                     .second);
    ASSERT_FALSE(direct_
                     ->Exec(Sprintf("CREATE CONSTRAINT TRIGGER %s AFTER INSERT ON %s DEFERRABLE INITIALLY DEFERRED "
                                    "FOR EACH ROW WHEN (NEW.v = 'hold') EXECUTE FUNCTION %s()",
                                    function, table_, function))
                     .second);
  }

  Error Run(const Batch& batch) { return db_->ExecTransaction(batch.Statements()); }

  // Rows of (k, v) into table, a key and a value a row.
  Error Insert(const std::string& table, const std::vector<Any>& values) {
    static constexpr std::string_view kColumns[] = {"k", "v"};
    return db_->InsertRows({table, kColumns, values});
  }

  std::string server_;
  std::string table_;
  std::shared_ptr<DB> direct_;  // for setting up and looking at the data
  std::shared_ptr<DB> db_;      // runs the transactions, on one connection at a time
  std::vector<std::string> drops_;
};

// New texts, prepared ones and a new text twice, mixed: everything is kept and the same
// connection serves the next transaction.
TEST_F(PostgresTransactionTest, EveryStatementIsKeptAndTheConnectionServesTheNextTransaction) {
  const int pid = BackendPid(*db_);
  const std::string update = "UPDATE " + table_ + " SET v = ? WHERE k = ?";
  Batch first;
  first.Rows(table_, 1, 3).Rows(table_, 4, 2).Rows(table_, 6, 3).Add(update, {Any("first"), Any(2)});
  first.Add("DELETE FROM " + table_ + " WHERE k = 8");  // without arguments
  Error err = Run(first);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Stored(table_), (Keys{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(BackendPid(*db_), pid);

  Batch second;  // prepared texts (3 rows, the update) around new ones (4 rows, 1 row)
  second.Rows(table_, 10, 3).Rows(table_, 20, 4).Add(update, {Any("second"), Any(10)}).Rows(table_, 30, 1);
  err = Run(second);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Stored(table_), (Keys{1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 20, 21, 22, 23, 30}));
  auto [rows, queryErr] = direct_->Query("SELECT v FROM " + table_ + " WHERE k IN (2, 10) ORDER BY k");
  ASSERT_FALSE(queryErr) << queryErr.Message();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(*rows[0][0].Get<std::string>(), "first");
  EXPECT_EQ(*rows[1][0].Get<std::string>(), "second");
  EXPECT_EQ(BackendPid(*db_), pid);
}

// More texts than a connection keeps prepared, some twice: the ones beyond the cache are
// prepared for each use, in the pipeline, without clashing with the kept ones.
TEST_F(PostgresTransactionTest, TextsBeyondThePreparedStatementCacheRunToo) {
  const int pid = BackendPid(*db_);
  const int texts = static_cast<int>(kPreparedStatementsPerConnection) + 20;
  const int statements = texts + 40;
  for (std::int64_t base : {0, 10'000}) {
    Batch batch;
    for (int i = 0; i < statements; ++i) {
      batch.Add(Sprintf("INSERT INTO %s(k, v) VALUES (?, '%d')", table_, i % texts), {Any(base + i)});
    }
    Error err = Run(batch);
    ASSERT_FALSE(err) << err.Message();
  }
  Keys expected = Range(0, statements);
  for (std::int64_t key : Range(10'000, statements)) expected.push_back(key);
  EXPECT_EQ(Stored(table_), expected);
  EXPECT_EQ(BackendPid(*db_), pid);
}

// A statement refused in the middle: nothing of the transaction is kept, the error is the
// statement's own, and the connection, still the same, runs the transaction without it.
TEST_F(PostgresTransactionTest, ARefusedStatementKeepsNothingAndLeavesTheConnectionReusable) {
  struct Case {
    const char* name;
    std::function<void(Batch&, const std::string& table)> refused;
    int code;
    const char* message;
  };
  const Case cases[] = {
      {"value too long", [](Batch& b, const std::string& t) { b.Rows(t, 50, 2, "far too long"); }, ErrCodeData,
       "value too long"},
      {"key kept before", [](Batch& b, const std::string& t) { b.Rows(t, 1, 1); }, ErrCodeData, "duplicate key"},
      {"key earlier in the transaction", [](Batch& b, const std::string& t) { b.Rows(t, 100, 1); }, ErrCodeData,
       "duplicate key"},
      {"unknown column",
       [](Batch& b, const std::string& t) { b.Add("INSERT INTO " + t + "(nope) VALUES (?)", {Any(1)}); },
       ErrCodeCannotServe, "nope"},
      {"two statements in one text",
       [](Batch& b, const std::string& t) { b.Add("DELETE FROM " + t + "; DELETE FROM " + t); }, ErrCodeCannotServe,
       "multiple commands"},
      {"argument missing",
       [](Batch& b, const std::string& t) { b.Add("INSERT INTO " + t + "(k, v) VALUES (?, ?)", {Any(60)}); },
       ErrCodeCannotServe, "expected 2 arguments, got 1"},
      {"text with a NUL byte", [](Batch& b, const std::string& t) { b.Rows(t, 60, 1, std::string("a\0b", 3)); },
       ErrCodeData, "NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = Create("k bigint PRIMARY KEY, v varchar(8)");
    Error err = Run(Batch().Rows(table, 1, 2));
    ASSERT_FALSE(err) << err.Message();
    const int pid = BackendPid(*db_);
    // Around the refused statement: a prepared text, then texts new to the connection.
    auto around = [&](Batch& batch, bool withRefused) -> Batch& {
      batch.Rows(table, 100, 2);
      if (withRefused) c.refused(batch, table);
      return batch.Add("INSERT INTO " + table + "(v, k) VALUES (?, ?)", {Any("after"), Any(200)}).Rows(table, 300, 3);
    };
    Batch failing;
    err = Run(around(failing, true));
    EXPECT_EQ(err.Code(), c.code) << err.Message();
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << err.Message();
    EXPECT_EQ(Stored(table), (Keys{1, 2}));
    EXPECT_EQ(BackendPid(*db_), pid);
    Batch passing;
    err = Run(around(passing, false));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(Stored(table), (Keys{1, 2, 100, 101, 200, 300, 301, 302}));
    EXPECT_EQ(BackendPid(*db_), pid);
  }
}

// A text that cannot be prepared yet is prepared again once it can: the failed preparation
// left nothing behind, and neither did the ones the server skipped after it.
TEST_F(PostgresTransactionTest, AStatementWhosePreparationFailedIsPreparedAgain) {
  const int pid = BackendPid(*db_);
  Batch batch;
  batch.Rows(table_, 1, 2)
      .Add("INSERT INTO " + table_ + "(k, v, extra) VALUES (?, ?, ?)", {Any(3), Any("x"), Any(7)})
      .Add("INSERT INTO " + table_ + "(v, k) VALUES (?, ?)", {Any("after"), Any(4)});
  Error err = Run(batch);
  EXPECT_TRUE(IsCannotServe(err)) << err.Message();
  EXPECT_TRUE(Stored(table_).empty());
  ASSERT_FALSE(direct_->Exec("ALTER TABLE " + table_ + " ADD COLUMN extra int").second);
  err = Run(batch);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Stored(table_), (Keys{1, 2, 3, 4}));
  EXPECT_EQ(BackendPid(*db_), pid);
}

// Multi-row INSERTs of 1024 rows of six columns (6144 parameters each), kept or, with one
// row refused at the very end, not kept at all.
TEST_F(PostgresTransactionTest, StatementsWithThousandsOfParametersAreKeptOrRefusedWhole) {
  const std::string table =
      Create("k bigint PRIMARY KEY, name text, n bigint, x double precision, flag boolean, raw bytea");
  constexpr int kRows = 1024, kStatements = 4;
  auto rows = [&](Batch& batch, std::int64_t first, std::int64_t lastKey) -> Batch& {
    std::string text = "INSERT INTO " + table + "(k, name, n, x, flag, raw) VALUES ";
    std::vector<Any> args;
    for (int i = 0; i < kRows; ++i) {
      const std::int64_t k = i + 1 == kRows ? lastKey : first + i;
      text += i == 0 ? "(?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?)";
      args.insert(args.end(), {Any(k), k % 7 == 0 ? Any() : Any(Sprintf("device-%d", k)), Any(-k), Any(k / 4.0),
                               Any(k % 2 == 0), Any(Bytes{static_cast<std::uint8_t>(k), 0, 0xff})});
    }
    return batch.Add(std::move(text), std::move(args));
  };
  const int pid = BackendPid(*db_);
  Batch refused;  // the last row repeats the first key
  for (int s = 0; s < kStatements; ++s) rows(refused, s * kRows, s + 1 == kStatements ? 0 : (s + 1) * kRows - 1);
  Error err = Run(refused);
  EXPECT_EQ(err.Code(), ErrCodeData) << err.Message();
  EXPECT_TRUE(Stored(table).empty());
  EXPECT_EQ(BackendPid(*db_), pid);

  Batch kept;
  for (int s = 0; s < kStatements; ++s) rows(kept, s * kRows, (s + 1) * kRows - 1);
  err = Run(kept);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Stored(table), Range(0, kRows * kStatements));
  EXPECT_EQ(BackendPid(*db_), pid);
  auto [found, queryErr] =
      direct_->Query("SELECT k, name, n, x, flag, raw FROM " + table + " WHERE k IN (2049, 2051) ORDER BY k");
  ASSERT_FALSE(queryErr) << queryErr.Message();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(*found[0][1].Get<std::string>(), "device-2049");
  EXPECT_EQ(*found[0][2].Get<std::int64_t>(), -2049);
  EXPECT_EQ(*found[0][3].Get<double>(), 512.25);
  EXPECT_FALSE(*found[0][4].Get<bool>());
  EXPECT_EQ(*found[0][5].GetBytes(), (Bytes{static_cast<std::uint8_t>(2049), 0, 0xff}));
  EXPECT_TRUE(found[1][1].IsEmpty());  // 2051 = 7 * 293: NULL
}

// The backend is ended while the pipeline waits for a lock, at a statement or at COMMIT
// (in a deferred trigger): before COMMIT nothing can have been kept, at COMMIT the outcome is
// unknown until the session has ended, and then the data tells it.
TEST_F(PostgresTransactionTest, ABackendEndedWhileThePipelineRunsIsReportedAndTheDataTellsTheOutcome) {
  const std::int64_t lockKey = test::CurrentProcessId();
  ASSERT_NO_FATAL_FAILURE(HoldCommitsOfHeldRows(lockKey));
  struct Case {
    const char* name;
    std::function<void(Batch&)> waiting;
    int code;
  };
  const Case cases[] = {
      {"at a statement", [&](Batch& b) { b.Add("SELECT pg_advisory_xact_lock(?)", {Any(lockKey)}); },
       ErrCodeCannotServe},
      {"at COMMIT", [&](Batch& b) { b.Rows(table_, 10, 1, "hold"); }, ErrCodeCommitUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [holder, beginErr] = direct_->Begin();
    ASSERT_FALSE(beginErr) << beginErr.Message();
    ASSERT_FALSE(holder->Query("SELECT pg_advisory_xact_lock(?)", {Any(lockKey)}).second);
    const int pid = BackendPid(*db_);
    Batch batch;
    batch.Rows(table_, 1, 2);
    c.waiting(batch);
    batch.Rows(table_, 3, 2);
    auto running = std::async(std::launch::async, [&] { return Run(batch); });
    EXPECT_TRUE(test::WaitUntil([&] { return Session(pid, "wait_event_type = 'Lock'"); }));
    ASSERT_FALSE(direct_->Query("SELECT pg_terminate_backend(?)", {Any(pid)}).second);
    Error err = running.get();
    EXPECT_FALSE(holder->Rollback());
    EXPECT_EQ(err.Code(), c.code) << err.Message();
    EXPECT_EQ(err.Message().find("could not be seen to end"), std::string::npos) << err.Message();
    EXPECT_TRUE(test::WaitUntil([&] { return !Session(pid); }));
    EXPECT_TRUE(Stored(table_).empty());
    // A new connection serves the next transaction.
    err = Run(Batch().Rows(table_, 100, 1));
    EXPECT_FALSE(err) << err.Message();
    EXPECT_NE(BackendPid(*db_), pid);
    ASSERT_FALSE(direct_->Exec("DELETE FROM " + table_).second);
  }
}

// The idle connection's backend ended before the transaction: it fails without keeping
// anything and the next transaction gets a new connection.
TEST_F(PostgresTransactionTest, AConnectionEndedBeforeThePipelineKeepsNothing) {
  const int pid = BackendPid(*db_);
  ASSERT_FALSE(direct_->Query("SELECT pg_terminate_backend(?)", {Any(pid)}).second);
  ASSERT_TRUE(test::WaitUntil([&] { return !Session(pid); }));
  Error err = Run(Batch().Rows(table_, 1, 2).Rows(table_, 3, 1));
  EXPECT_TRUE(err.Code() == ErrCodeCannotServe || err.Code() == ErrCodeCommitUnknown) << err.Message();
  EXPECT_TRUE(Stored(table_).empty());
  err = Run(Batch().Rows(table_, 1, 2).Rows(table_, 3, 1));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Stored(table_), (Keys{1, 2, 3}));
  EXPECT_NE(BackendPid(*db_), pid);
}

// The server commits and the answer is lost on the way back: the outcome is reported
// unknown once the session has ended, and the data shows the commit.
TEST_F(PostgresTransactionTest, ACommitWhoseAnswerIsLostIsReportedUnknown) {
  test::PgCutProxy proxy(static_cast<std::uint16_t>(std::stoi(test::Env("PG_TEST_PORT"))));
  ASSERT_NE(proxy.Port(), 0);
  auto viaProxy =
      OpenOrFail(Sprintf("host=127.0.0.1 port=%d dbname=ingest_test user=svc sslmode=disable gssencmode=disable",
                         static_cast<int>(proxy.Port())));
  Batch batch;
  batch.Rows(table_, 1, 2).Rows(table_, 3, 1);
  ASSERT_FALSE(viaProxy->ExecTransaction(Batch().Rows(table_, 10, 2).Statements()));  // prepares the first text
  proxy.Arm(test::PgCutProxy::Cut::kAfterServer);
  Error err = viaProxy->ExecTransaction(batch.Statements());
  EXPECT_EQ(proxy.Cuts(), 1);
  EXPECT_EQ(err.Code(), ErrCodeCommitUnknown) << err.Message();
  EXPECT_EQ(err.Message().find("could not be seen to end"), std::string::npos) << err.Message();
  EXPECT_EQ(Stored(table_), (Keys{1, 2, 3, 10, 11}));
  (void)viaProxy->Close();
}

// A wait that ends (time-out, abandoned) while a statement runs: the connection is dropped
// before COMMIT was sent, so once its session has run what it had, nothing is kept.
TEST_F(PostgresTransactionTest, AWaitEndedWhileAStatementRunsKeepsNothing) {
  struct Case {
    const char* name;
    bool abandon;
  };
  for (const Case& c : {Case{"time-out", false}, Case{"abandoned", true}}) {
    SCOPED_TRACE(c.name);
    const int pid = BackendPid(*db_);
    Batch batch;
    batch.Rows(table_, 1, 2).Add("SELECT pg_sleep(3)").Rows(table_, 3, 2);
    Error err;
    if (c.abandon) {
      auto running = std::async(std::launch::async, [&] { return Run(batch); });
      EXPECT_TRUE(test::WaitUntil([&] { return Session(pid, "wait_event = 'PgSleep'"); }));
      AbandonWaits(true);
      err = running.get();
      AbandonWaits(false);
    } else {
      SetDatabaseTimeout(2s);
      err = Run(batch);
      SetDatabaseTimeout(10s);
    }
    EXPECT_EQ(err.Code(), ErrCodeCannotServe) << err.Message();
    EXPECT_TRUE(test::WaitUntil([&] { return !Session(pid); }));
    EXPECT_EQ(Stored(table_), Keys{});
    EXPECT_NE(BackendPid(*db_), pid);
  }
}

// Values that COPY's text format would read otherwise than meant (escapes, NULL beside "\N",
// bytes) and every kind arrive as they were; the same connection serves the next batch.
TEST_F(PostgresTransactionTest, RowsStoredWithCopyArriveAsTheyWere) {
  const std::string table =
      Create("k bigint PRIMARY KEY, t text, n bigint, x double precision, flag boolean, raw bytea");
  static constexpr std::string_view kColumns[] = {"k", "t", "n", "x", "flag", "raw"};
  const std::vector<std::string> texts = {
      "tab\there", "line\nfeed\rand\r\n", "back\\slash\\", "\\N", "\\.", "", "温度 21.5", std::string(70'000, 'w'),
  };
  std::vector<Any> values;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto k = static_cast<std::int64_t>(i);
    values.insert(values.end(), {Any(k), Any(texts[i]), Any(-k), Any(k / 4.0), Any(k % 2 == 0),
                                 Any(Bytes{static_cast<std::uint8_t>(k), 0, '\\', '\t', 0xff})});
  }
  values.insert(values.end(), {Any(100), Any(), Any(), Any(), Any(), Any()});
  const int pid = BackendPid(*db_);
  Error err = db_->InsertRows({table, kColumns, values});
  ASSERT_FALSE(err) << err.Message();
  auto [rows, queryErr] = direct_->Query("SELECT k, t, n, x, flag, raw FROM " + table + " ORDER BY k");
  ASSERT_FALSE(queryErr) << queryErr.Message();
  ASSERT_EQ(rows.size(), texts.size() + 1);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(*rows[i][1].Get<std::string>(), texts[i]);
    EXPECT_EQ(*rows[i][2].Get<std::int64_t>(), -static_cast<std::int64_t>(i));
    EXPECT_EQ(*rows[i][3].Get<double>(), static_cast<double>(i) / 4.0);
    EXPECT_EQ(*rows[i][4].Get<bool>(), i % 2 == 0);
    EXPECT_EQ(*rows[i][5].GetBytes(), (Bytes{static_cast<std::uint8_t>(i), 0, '\\', '\t', 0xff}));
  }
  for (std::size_t c = 1; c < std::size(kColumns); ++c) EXPECT_TRUE(rows.back()[c].IsEmpty()) << kColumns[c];
  EXPECT_EQ(BackendPid(*db_), pid);
  err = Insert(table_, {Any(1), Any("next")});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Stored(table_), Keys{1});
  EXPECT_EQ(BackendPid(*db_), pid);
}

// A row refused for its own values fails the whole batch, a batch the database cannot take
// fails before any row is sent; either way nothing is kept and the same connection stores
// the next batch.
TEST_F(PostgresTransactionTest, ARefusedBatchOfRowsKeepsNothingAndLeavesTheConnectionReusable) {
  struct Case {
    const char* name;
    std::string table;
    std::vector<Any> values;
    int code;
    const char* message;
  };
  const std::string missing = test::UniqueName("missing");
  const Case cases[] = {
      {"value too long", table_, {Any(10), Any("v"), Any(11), Any("far too long")}, ErrCodeData, "value too long"},
      {"key kept before", table_, {Any(10), Any("v"), Any(1), Any("v")}, ErrCodeData, "duplicate key"},
      {"key twice in the batch", table_, {Any(10), Any("v"), Any(10), Any("v")}, ErrCodeData, "duplicate key"},
      {"text with a NUL byte", table_, {Any(10), Any(std::string("a\0b", 3))}, ErrCodeData, "NUL"},
      {"values that do not fill a row", table_, {Any(10), Any("v"), Any(11)}, ErrCodeCannotServe, "do not fill"},
      {"no such table", missing, {Any(10), Any("v")}, ErrCodeCannotServe, "does not exist"},
  };
  ASSERT_FALSE(Insert(table_, {Any(1), Any("v")}));
  const int pid = BackendPid(*db_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = Insert(c.table, c.values);
    EXPECT_EQ(err.Code(), c.code) << err.Message();
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << err.Message();
    EXPECT_EQ(Stored(table_), Keys{1});
    EXPECT_EQ(BackendPid(*db_), pid);
  }
  const Error err = Insert(table_, {Any(10), Any("v"), Any(11), Any("w")});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(Stored(table_), (Keys{1, 10, 11}));
  EXPECT_EQ(BackendPid(*db_), pid);
}

// The backend ended while the batch waits: for the table's lock, before any row is sent,
// nothing can have been kept; at COMMIT (a deferred trigger waits), the outcome is unknown
// until the session has ended, and then the data tells it.
TEST_F(PostgresTransactionTest, ABackendEndedWhileRowsAreStoredIsReportedAndTheDataTellsTheOutcome) {
  const std::int64_t lockKey = test::CurrentProcessId();
  ASSERT_NO_FATAL_FAILURE(HoldCommitsOfHeldRows(lockKey));
  struct Case {
    const char* name;
    std::string hold;  // what the holder's transaction takes
    std::string value;
    int code;
  };
  const Case cases[] = {
      {"for the table's lock", "LOCK TABLE " + table_ + " IN EXCLUSIVE MODE", "v", ErrCodeCannotServe},
      {"at COMMIT", Sprintf("SELECT pg_advisory_xact_lock(%d)", lockKey), "hold", ErrCodeCommitUnknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [holder, beginErr] = direct_->Begin();
    ASSERT_FALSE(beginErr) << beginErr.Message();
    ASSERT_FALSE(holder->Exec(c.hold).second);
    const int pid = BackendPid(*db_);
    auto running = std::async(std::launch::async, [&] {
      return Insert(table_, {Any(1), Any("v"), Any(2), Any(c.value)});
    });
    EXPECT_TRUE(test::WaitUntil([&] { return Session(pid, "wait_event_type = 'Lock'"); }));
    ASSERT_FALSE(direct_->Query("SELECT pg_terminate_backend(?)", {Any(pid)}).second);
    Error err = running.get();
    EXPECT_FALSE(holder->Rollback());
    EXPECT_EQ(err.Code(), c.code) << err.Message();
    EXPECT_TRUE(test::WaitUntil([&] { return !Session(pid); }));
    EXPECT_TRUE(Stored(table_).empty());
    err = Insert(table_, {Any(100), Any("v")});
    EXPECT_FALSE(err) << err.Message();
    EXPECT_NE(BackendPid(*db_), pid);
    ASSERT_FALSE(direct_->Exec("DELETE FROM " + table_).second);
  }
}

// The server commits the rows and the answer is lost on the way back: the outcome is
// reported unknown once the session has ended, and the data shows the commit.
TEST_F(PostgresTransactionTest, RowsWhoseCommitAnswerIsLostAreReportedUnknown) {
  test::PgCutProxy proxy(static_cast<std::uint16_t>(std::stoi(test::Env("PG_TEST_PORT"))));
  ASSERT_NE(proxy.Port(), 0);
  auto viaProxy =
      OpenOrFail(Sprintf("host=127.0.0.1 port=%d dbname=ingest_test user=svc sslmode=disable gssencmode=disable",
                         static_cast<int>(proxy.Port())));
  static constexpr std::string_view kColumns[] = {"k", "v"};
  const std::vector<Any> values = {Any(1), Any("a"), Any(2), Any("b")};
  proxy.Arm(test::PgCutProxy::Cut::kAfterServer);
  Error err = viaProxy->InsertRows({table_, kColumns, values});
  EXPECT_EQ(proxy.Cuts(), 1);
  EXPECT_EQ(err.Code(), ErrCodeCommitUnknown) << err.Message();
  EXPECT_EQ(Stored(table_), (Keys{1, 2}));
  (void)viaProxy->Close();
}

}  // namespace
}  // namespace toolkit::db
