/*
 * Gives a test one database and two ways into it: a connection string for the service's driver,
 * and a native connection for the test's own statements. Make chooses or creates the database and
 * fixes both strings, and the constructor opens the native one. The test then calls ApplySchema,
 * hands DatasourceFile's text to the service and reads device_rt back. The destructor closes the
 * connection before dropping a PostgreSQL database; a SQLite file stays in the caller's folder.
 */
#include "e2e/test_database.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include "e2e/ingest_service.h"
#include "support/process.h"
#include "toolkit/db/db_test_support.h"

namespace e2e {

namespace {

using toolkit::base::Error;

// The schema comes from the source tree, not the test's folder. A file that cannot be opened
// yields an empty string.
std::string ReadSchema(bool postgres) {
  std::ifstream in(std::string(INGEST_SOURCE_DIR) +
                   (postgres ? "/conf/schema/postgres.sql" : "/conf/schema/sqlite.sql"));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The ODBC connection string with its Database= value replaced by name.
std::string WithOdbcDatabase(std::string connstring, const std::string& name) {
  // The search is case-sensitive, and 9 is the length of "Database=". In
  // "Driver=X;Database=a;UID=u" the key is at 9, so the value runs from 18 up to the semicolon at
  // 19 and only "a" is replaced.
  const std::size_t key = connstring.find("Database=");
  if (key == std::string::npos) return connstring + ";Database=" + name;
  const std::size_t start = key + 9;
  const std::size_t end = connstring.find(';', start);
  return connstring.replace(start, end == std::string::npos ? std::string::npos : end - start, name);
}

std::int64_t AsInt(const toolkit::db::SqlValue& value) {
  std::int64_t n = 0;
  value.AsInt64(n);
  return n;
}

// A value without text becomes an empty string, so a DeviceRow cannot tell the two apart.
std::string AsText(const toolkit::db::SqlValue& value) { return value.Text() != nullptr ? *value.Text() : ""; }

}  // namespace

Error ApplyPostgresSchema(const std::string& connstring) {
  auto [db, err] = toolkit::db::Open("postgres", connstring);
  // The schema runs only after a successful open; either failure ends up in err, and the
  // connection is closed in both cases.
  if (!err) err = db->Exec(ReadSchema(true)).second;
  if (db) (void)db->Close();
  return err;
}

// The order matters: tests that need just one backend take the first entry and expect it to work
// without a server.
std::vector<Backend> AllBackends() {
  return {{"Sqlite", false, "sqlite3"},
          {"SqliteOdbc", false, "adodb"},
          {"Postgres", true, "postgres"},
          {"PostgresOdbc", true, "adodb"}};
}

std::unique_ptr<TestDatabase> TestDatabase::Make(const Backend& backend, const std::string& folder,
                                                 std::string& reason) {
  if (!backend.postgres) {
#ifdef _WIN32
    if (backend.driver == "adodb") {
      reason = test::kNoSqliteOdbc;
      return nullptr;
    }
#endif
    const std::string file = folder + "/ingest.db";
    // Both strings name the same file, so the test sees what the service stores through ODBC.
    const std::string service = backend.driver == "adodb" ? "Driver=SQLite3;Database=" + file : file;
    return std::unique_ptr<TestDatabase>(new TestDatabase(backend, service, file, ""));
  }
  const std::string admin = test::Env("INGEST_TEST_PG");
  const std::string odbc = test::Env("INGEST_TEST_PG_ODBC");
  // The ODBC string is required only for the adodb backend; the native one is needed by both,
  // since it creates the database.
  if (admin.empty() || (backend.driver == "adodb" && odbc.empty())) {
    reason = "no PostgreSQL server (INGEST_TEST_PG, INGEST_TEST_PG_ODBC)";
    return nullptr;
  }
  static std::atomic<int> counter{0};
  // The process id separates test programs running at once, the counter the databases within one:
  // process 41 gets ingest_e2e_41_1, then ingest_e2e_41_2.
  const std::string name = "ingest_e2e_" + std::to_string(test::CurrentProcessId()) + "_" + std::to_string(++counter);
  auto [db, err] = toolkit::db::Open("postgres", admin);
  if (!err) err = db->Exec("CREATE DATABASE " + name).second;
  if (db) (void)db->Close();
  if (err) {
    reason = "cannot create a PostgreSQL database: " + err.Message();
    return nullptr;
  }
  const std::string native = admin + " dbname=" + name;  // the last dbname counts
  const std::string service = backend.driver == "adodb" ? WithOdbcDatabase(odbc, name) : native;
  return std::unique_ptr<TestDatabase>(new TestDatabase(backend, service, native, name));
}

TestDatabase::TestDatabase(const Backend& backend, std::string serviceConnstring, std::string nativeConnstring,
                           std::string dropName)
    : backend_(backend),
      serviceConnstring_(std::move(serviceConnstring)),
      nativeConnstring_(std::move(nativeConnstring)),
      dropName_(std::move(dropName)) {
  db_ = toolkit::db::Open(backend_.postgres ? "postgres" : "sqlite3", nativeConnstring_).first;
}

TestDatabase::~TestDatabase() {
  (void)db_->Close();
  // An empty name marks SQLite, which has nothing to drop on a server.
  if (dropName_.empty()) return;
  // PostgreSQL refuses to drop the database a session is connected to, hence a second connection
  // through the admin string. FORCE ends sessions still open on it, such as those of a killed
  // service.
  auto [admin, err] = toolkit::db::Open("postgres", test::Env("INGEST_TEST_PG"));
  if (!err) admin->Exec("DROP DATABASE IF EXISTS " + dropName_ + " WITH (FORCE)");
  if (admin) (void)admin->Close();
}

std::string TestDatabase::DatasourceFile() const {
  return e2e::DatasourceFile("main", backend_.driver, serviceConnstring_);
}

Error TestDatabase::ApplySchema() { return Exec(ReadSchema(backend_.postgres)); }

Error TestDatabase::Exec(const std::string& statement) { return db_->Exec(statement).second; }

std::pair<toolkit::db::Rows, Error> TestDatabase::Query(const std::string& statement) { return db_->Query(statement); }

std::vector<DeviceRow> TestDatabase::DeviceRows(const std::string& orderBy) {
  auto [rows, err] = db_->Query("SELECT fid, fbatchid, fsid, fval1, fval2, ftime FROM device_rt ORDER BY " + orderBy);
  // Throwing makes a failed read fail the test instead of passing for an empty table.
  if (err) throw std::runtime_error("reading device_rt: " + err.Message());
  std::vector<DeviceRow> out;
  for (const auto& row : rows) {
    // Cells are taken by position, so the SELECT list and the fields of DeviceRow must keep the
    // same order.
    out.push_back({AsText(row[0]), AsText(row[1]), AsInt(row[2]), AsText(row[3]), AsText(row[4]), AsText(row[5])});
  }
  return out;
}

std::int64_t TestDatabase::CountRows() {
  auto [rows, err] = db_->Query("SELECT count(*) FROM device_rt");
  if (err) throw std::runtime_error("counting device_rt: " + err.Message());
  return AsInt(rows.at(0).at(0));
}

std::unique_ptr<toolkit::db::Tx> TestDatabase::BlockWrites() {
  auto [tx, err] = db_->Begin();  // SQLite's driver begins with BEGIN IMMEDIATE: the write lock
  if (err) return nullptr;
  // EXCLUSIVE conflicts with the lock that inserts take but still lets plain SELECTs through, so
  // rows can be counted meanwhile.
  if (backend_.postgres && tx->Exec("LOCK TABLE device_rt IN EXCLUSIVE MODE").second) return nullptr;
  // The move is required: tx is a structured binding, which a return does not move implicitly, and
  // a unique_ptr cannot be copied.
  return std::move(tx);
}

}  // namespace e2e
