// The ceiling for the ingestion load test: the rows the service would store, inserted
// straight into SQLite with the service driver's pragmas (WAL, synchronous=NORMAL), one
// prepared statement, one transaction per request of 10 rows. Row values are made the way
// the service makes them (random key, batch id, time text).
//   ingest_sqlite_limit <database file with device_rt> <rows>
// Prints "<rows> rows in <seconds> s: <rows/s> rows/s".
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "toolkit/base/format.h"
#include "toolkit/base/text.h"
#include "toolkit/base/timetext.h"

namespace {

constexpr int kRowsPerRequest = 10;

bool Check(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE) return true;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <database file> <rows>\n", argv[0]);
    return 2;
  }
  const long rows = std::atol(argv[2]);
  sqlite3* db = nullptr;
  if (!Check(db, sqlite3_open(argv[1], &db), "open") ||
      !Check(db, sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr),
             "pragmas")) {
    return 1;
  }
  sqlite3_stmt* insert = nullptr;
  const char* sql = "INSERT INTO device_rt (fbatchid,fid,fsid,ftime,fval1,fval2) VALUES(?,?,?,?,?,?)";
  if (!Check(db, sqlite3_prepare_v2(db, sql, -1, &insert, nullptr), "prepare")) return 1;

  const auto start = std::chrono::steady_clock::now();
  for (long done = 0; done < rows;) {
    if (!Check(db, sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), "begin")) return 1;
    const std::string batch =
        toolkit::base::Sprintf("%d_%s", toolkit::base::NewObjectDNA64(), toolkit::base::NowIDString());
    for (int i = 0; i < kRowsPerRequest && done < rows; ++i, ++done) {
      const std::string fid = toolkit::base::RandKeyString(24);
      const std::string now = toolkit::base::NowString();
      sqlite3_bind_text(insert, 1, batch.data(), static_cast<int>(batch.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, fid.data(), static_cast<int>(fid.size()), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 3, i + 1);
      sqlite3_bind_text(insert, 4, now.data(), static_cast<int>(now.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 5, "21.5", 4, SQLITE_STATIC);
      sqlite3_bind_text(insert, 6, "40.2", 4, SQLITE_STATIC);
      if (!Check(db, sqlite3_step(insert), "insert")) return 1;
      sqlite3_reset(insert);
    }
    if (!Check(db, sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), "commit")) return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld rows in %.2f s: %.0f rows/s\n", rows, seconds, rows / seconds);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return 0;
}
