// A database an end-to-end test owns: a SQLite file in the test's folder or a fresh
// PostgreSQL database on the server scripts/test starts (INGEST_TEST_PG, INGEST_TEST_PG_ODBC).
// The service reaches it through the backend's driver ("sqlite3", "postgres" or "adodb");
// the test reads it through the native driver. A PostgreSQL database is dropped at the end.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "toolkit/db/sql.h"

namespace e2e {

struct Backend {
  std::string name;    // shown in test names
  bool postgres;       // else SQLite
  std::string driver;  // the service's driver name
};

// How GoogleTest shows a backend in test names and messages.
inline void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

// Native and ODBC access to SQLite and PostgreSQL.
std::vector<Backend> AllBackends();

struct DeviceRow {
  std::string fid;
  std::string fbatchid;
  std::int64_t fsid = 0;
  std::string fval1;
  std::string fval2;
  std::string ftime;
};

// Runs the shipped PostgreSQL schema (conf/schema/postgres.sql) on the database of connstring,
// for a test's own server (support/pg_cluster.h).
toolkit::base::Error ApplyPostgresSchema(const std::string& connstring);

class TestDatabase {
 public:
  // The database for backend, a SQLite file inside folder; null with the reason when the
  // backend is not available here (no PostgreSQL server given).
  static std::unique_ptr<TestDatabase> Make(const Backend& backend, const std::string& folder, std::string& reason);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // A datasource file naming this database as "main".
  std::string DatasourceFile() const;
  // Creates device_rt from the shipped schema of its kind.
  toolkit::base::Error ApplySchema();
  toolkit::base::Error Exec(const std::string& statement);
  std::pair<toolkit::db::Rows, toolkit::base::Error> Query(const std::string& statement);
  // Every row of device_rt, ordered by the given SQL expression.
  std::vector<DeviceRow> DeviceRows(const std::string& orderBy = "fsid, fval1");
  std::int64_t CountRows();
  // A transaction that keeps every other connection from writing to device_rt until it
  // ends (SQLite: the write lock; PostgreSQL: an exclusive table lock); null on failure.
  std::unique_ptr<toolkit::db::Tx> BlockWrites();

 private:
  TestDatabase(const Backend& backend, std::string serviceConnstring, std::string nativeConnstring,
               std::string dropName);

  Backend backend_;
  std::string serviceConnstring_;
  std::string nativeConnstring_;
  std::string dropName_;  // the PostgreSQL database to drop, if any
  std::shared_ptr<toolkit::db::DB> db_;
};

}  // namespace e2e
