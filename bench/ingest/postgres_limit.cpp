// The database side of the ingestion load test on PostgreSQL, without HTTP: <threads>
// threads store groups of <rows per commit> rows for <seconds>, each thread always with one
// group in flight, the way the service's writers store theirs (DB::InsertRows, which is COPY
// on this driver). Rows are made as the service makes them (random key, a batch id per 10
// rows, local time text). With the service's writer count and the rows of all its
// connections' requests spread over them, it shows what the service's commits reach when no
// request ever spends time outside the database.
//   ingest_postgres_limit <connection string> <threads> <rows per commit> <seconds>
// Prints "<threads> threads, <rows per commit> rows per commit: <rows> rows in <s> s:
// <rows/s> rows/s"; exits 1 on the first failed commit.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "toolkit/base/format.h"
#include "toolkit/base/text.h"
#include "toolkit/base/timetext.h"
#include "toolkit/db/sql.h"

namespace {

using toolkit::base::Any;

constexpr long kRowsPerRequest = 10;
constexpr std::array<std::string_view, 6> kColumns = {"fid", "fbatchid", "fsid", "fval1", "fval2", "ftime"};

struct Totals {
  std::atomic<long> rows{0};
  std::atomic<bool> failed{false};
};

// Commits groups until stop or the first failure.
void Write(toolkit::db::DB& db, long rowsPerCommit, const std::atomic<bool>& stop, Totals& totals) {
  std::vector<std::string> texts(static_cast<std::size_t>(rowsPerCommit) * 3);
  std::vector<Any> values(static_cast<std::size_t>(rowsPerCommit) * kColumns.size());
  while (!stop && !totals.failed) {
    std::string batch;
    const std::string now = toolkit::base::NowString();
    for (long row = 0; row < rowsPerCommit; ++row) {
      if (row % kRowsPerRequest == 0) {
        batch = toolkit::base::Sprintf("%d_%s", toolkit::base::NewObjectDNA64(), toolkit::base::NowIDString());
      }
      std::string* text = &texts[static_cast<std::size_t>(row) * 3];
      text[0] = toolkit::base::RandKeyString(24);
      text[1] = batch;
      text[2] = now;
      Any* value = &values[static_cast<std::size_t>(row) * kColumns.size()];
      value[0] = Any(std::string_view(text[0]));
      value[1] = Any(std::string_view(text[1]));
      value[2] = Any(static_cast<long long>(row % kRowsPerRequest + 1));
      value[3] = Any(std::string_view("21.5"));
      value[4] = Any(std::string_view("40.2"));
      value[5] = Any(std::string_view(text[2]));
    }
    if (toolkit::base::Error err = db.InsertRows({"device_rt", kColumns, values})) {
      if (!totals.failed.exchange(true)) std::fprintf(stderr, "commit: %s\n", err.Message().c_str());
      return;
    }
    totals.rows += rowsPerCommit;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <connection string> <threads> <rows per commit> <seconds>\n", argv[0]);
    return 2;
  }
  const int threads = std::atoi(argv[2]);
  const long rowsPerCommit = std::atol(argv[3]);
  const int seconds = std::atoi(argv[4]);
  if (threads < 1 || rowsPerCommit < 1 || seconds < 1) {
    std::fprintf(stderr, "threads, rows per commit and seconds must each be at least 1\n");
    return 2;
  }
  auto [db, err] = toolkit::db::Open("postgres", argv[1]);
  if (err) {
    std::fprintf(stderr, "open: %s\n", err.Message().c_str());
    return 1;
  }
  Totals totals;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < threads; ++i) writers.emplace_back([&] { Write(*db, rowsPerCommit, stop, totals); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (std::thread& writer : writers) writer.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)db->Close();
  if (totals.failed) return 1;
  std::printf("%d threads, %ld rows per commit: %ld rows in %.2f s: %.0f rows/s\n", threads, rowsPerCommit,
              totals.rows.load(), elapsed, static_cast<double>(totals.rows.load()) / elapsed);
  return 0;
}
