// LedgerSweeper: deletes idempotency ledger rows (ledger.h) older than the window within
// which a resend is recognised ("ingest.idempotency-window", seconds, default 24 h). Every
// interval it deletes batches of rows until one finds fewer, with a pause between batches so
// that the writers' commits go between them; a sweep never runs inside a request's
// transaction. ingest_idempotency_keys_swept_total counts the rows.
// Errors: a sweep that fails logs "err:<error>" of record type "DB" once, and again only
// after a sweep has succeeded (a database made before the ledger lacks its table), and tries
// again at the next interval.
// Thread safety: the sweeper runs on its own thread; Stop from one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <thread>

#include "project/json/super_value.h"
#include "toolkit/base/mutex.h"

namespace app {

class LedgerSweeper {
 public:
  struct Options {
    std::string datasource;
    std::chrono::seconds window{24 * 3600};
    std::chrono::milliseconds interval{60'000};
    std::int64_t batchRows = 1000;
  };

  explicit LedgerSweeper(Options options);
  ~LedgerSweeper();
  LedgerSweeper(const LedgerSweeper&) = delete;
  LedgerSweeper& operator=(const LedgerSweeper&) = delete;

  // Ends the sweep under way after its current batch, and the thread.
  void Stop() EXCLUDES(lock_);

 private:
  void Run() EXCLUDES(lock_);
  // One sweep; false when it stopped.
  bool Sweep() EXCLUDES(lock_);
  // Waits for pause or Stop; false once stopped.
  bool Pause(std::chrono::milliseconds pause) EXCLUDES(lock_);

  const Options options_;
  toolkit::base::Mutex lock_;
  std::condition_variable wake_;
  bool stopping_ GUARDED_BY(lock_) = false;
  bool warned_ = false;  // the sweeper thread's own
  std::thread thread_;
};

// The sweeper's options for datasource from "ingest.idempotency-window": a window of at least
// a second, swept every tenth of it, at most every minute and at least every second.
LedgerSweeper::Options LedgerSweeperOptions(const project::json::SuperValue& config, std::string datasource);

}  // namespace app
