// The database side of the ingestion load test on PostgreSQL, without HTTP: <threads>
// threads store groups of <rows per commit> rows for <seconds>, each thread always with one
// group in flight, the way the service's writers store theirs: requests of 10 readings,
// stamped and bound by the service's own code (app/ingest_rows.h), go out through
// DB::InsertRows, which is COPY on this driver. With the service's writer count and the rows
// of all its connections' requests spread over them, it shows what the service's commits
// reach when no request ever spends time outside the database.
//   ingest_postgres_limit <connection string> <threads> <rows per commit> <seconds>
// Prints "<threads> threads, <rows per commit> rows per commit: <rows> rows in <s> s:
// <rows/s> rows/s"; exits 1 on the first failed commit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/ingest_rows.h"
#include "toolkit/base/format.h"
#include "toolkit/base/text.h"
#include "toolkit/base/timetext.h"
#include "toolkit/db/sql.h"

namespace {

constexpr long kRowsPerRequest = 10;

struct Totals {
  std::atomic<long> rows{0};
  std::atomic<bool> failed{false};
};

// Makes request anew with <rows> readings, as parsing and stamping leave it in the service.
void Refill(app::IngestRequest& request, long rows) {
  request.id = toolkit::base::Sprintf("%d_%s", toolkit::base::NewObjectDNA64(), toolkit::base::NowIDString());
  request.readings.assign(static_cast<std::size_t>(rows), app::Reading{});
  for (std::size_t i = 0; i < request.readings.size(); ++i) {
    app::Reading& reading = request.readings[i];
    reading.sid = static_cast<std::int64_t>(i + 1);
    reading.val1 = "21.5";
    reading.val2 = "40.2";
  }
  request.times.clear();
  request.rows = 0;
  app::Stamp(request);
}

// Commits groups until stop or the first failure.
void Write(toolkit::db::DB& db, long rowsPerCommit, const std::atomic<bool>& stop, Totals& totals) {
  std::vector<app::IngestRequest> requests(
      static_cast<std::size_t>((rowsPerCommit + kRowsPerRequest - 1) / kRowsPerRequest));
  std::vector<toolkit::base::Any> args;
  while (!stop && !totals.failed) {
    args.clear();
    long left = rowsPerCommit;
    for (app::IngestRequest& request : requests) {
      Refill(request, std::min(left, kRowsPerRequest));
      left -= kRowsPerRequest;
      app::AppendRowArgs(args, request);
    }
    if (toolkit::base::Error err = db.InsertRows({app::kDeviceTable, app::kDeviceColumns, args})) {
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
