// The comparator for the ingestion load test: the rows the service would store, inserted
// straight into SQLite in WAL mode with one prepared statement, committed every <rows per
// commit> rows (10 by default: one request's rows, as the service commits them one request at
// a time). <sync mode> "normal" (the default) commits without syncing the log, as the service
// does when its connection string asks for synchronous=normal; "full" has SQLite sync the log
// at every commit, the price of the durable commits the service makes by default. Row values
// are made the way the service makes them (random key, a batch id per 10 rows, time text),
// whatever the commit size.
//   ingest_sqlite_limit <database file with device_rt> <rows> [<rows per commit> [normal|full]]
// Prints "<rows> rows in <seconds> s, <rows per commit> per commit, synchronous=<sync mode>:
// <rows/s> rows/s".
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "toolkit/base/format.h"
#include "toolkit/base/text.h"
#include "toolkit/base/timetext.h"

namespace {

constexpr long kRowsPerRequest = 10;

bool Check(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE) return true;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  return false;
}

bool Run(sqlite3* db, const char* sql, const char* what) {
  return Check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr), what);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s <database file> <rows> [<rows per commit> [normal|full]]\n", argv[0]);
    return 2;
  }
  const long rows = std::atol(argv[2]);
  const long perCommit = argc >= 4 ? std::atol(argv[3]) : kRowsPerRequest;
  const char* syncMode = argc == 5 ? argv[4] : "normal";
  if (rows < 0 || perCommit < 1) {
    std::fprintf(stderr, "rows must be at least 0 and rows per commit at least 1\n");
    return 2;
  }
  if (std::strcmp(syncMode, "normal") != 0 && std::strcmp(syncMode, "full") != 0) {
    std::fprintf(stderr, "sync mode %s: give normal or full\n", syncMode);
    return 2;
  }
  const std::string pragmas = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=") + syncMode + ";";
  sqlite3* db = nullptr;
  if (!Check(db, sqlite3_open(argv[1], &db), "open") || !Run(db, pragmas.c_str(), "pragmas")) return 1;
  sqlite3_stmt* insert = nullptr;
  const char* sql = "INSERT INTO device_rt (fbatchid,fid,fsid,ftime,fval1,fval2) VALUES(?,?,?,?,?,?)";
  if (!Check(db, sqlite3_prepare_v2(db, sql, -1, &insert, nullptr), "prepare")) return 1;

  const auto start = std::chrono::steady_clock::now();
  std::string batch;
  for (long done = 0; done < rows; ++done) {
    if (done % perCommit == 0 && !Run(db, "BEGIN IMMEDIATE", "begin")) return 1;
    if (done % kRowsPerRequest == 0) {
      batch = toolkit::base::Sprintf("%d_%s", toolkit::base::NewObjectDNA64(), toolkit::base::NowIDString());
    }
    const std::string fid = toolkit::base::RandKeyString(24);
    const std::string now = toolkit::base::NowString();
    sqlite3_bind_text(insert, 1, batch.data(), static_cast<int>(batch.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 2, fid.data(), static_cast<int>(fid.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, done % kRowsPerRequest + 1);
    sqlite3_bind_text(insert, 4, now.data(), static_cast<int>(now.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, "21.5", 4, SQLITE_STATIC);
    sqlite3_bind_text(insert, 6, "40.2", 4, SQLITE_STATIC);
    if (!Check(db, sqlite3_step(insert), "insert")) return 1;
    sqlite3_reset(insert);
    if ((done + 1 == rows || (done + 1) % perCommit == 0) && !Run(db, "COMMIT", "commit")) return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%ld rows in %.2f s, %ld per commit, synchronous=%s: %.0f rows/s\n", rows, seconds, perCommit, syncMode,
              rows / seconds);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return 0;
}
