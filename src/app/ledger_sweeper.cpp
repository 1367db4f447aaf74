/*
 * Runs one background thread that alternates a wait with a sweep of old ledger rows. The long wait
 * between sweeps and the short one between batches both go through Pause, so Stop, which sets
 * stopping_ under lock_ and wakes the thread, cuts either short. A false from Pause or Sweep then
 * ends Run, and the join in Stop returns.
 */
#include "app/ledger_sweeper.h"

#include <algorithm>
#include <utility>

#include "app/ledger.h"
#include "app/service_metrics.h"
#include "project/db/dao_helper.h"
#include "toolkit/log/logger.h"

namespace app {

namespace {

constexpr std::chrono::milliseconds kBetweenBatches{20};
constexpr std::int64_t kDefaultWindowSeconds = 24 * 3600;
constexpr std::int64_t kMostWindowSeconds = 10LL * 365 * 24 * 3600;

}  // namespace

LedgerSweeper::LedgerSweeper(Options options) : options_(std::move(options)) {
  thread_ = std::thread([this] { Run(); });
}

LedgerSweeper::~LedgerSweeper() { Stop(); }

void LedgerSweeper::Stop() {
  {
    toolkit::base::MutexLock guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The destructor calls Stop again after an explicit Stop; the thread is no longer joinable then
  // and the join is skipped.
  if (thread_.joinable()) thread_.join();
}

bool LedgerSweeper::Pause(std::chrono::milliseconds pause) {
  toolkit::base::MutexLock guard(lock_);
  // The predicate is tested before waiting too, so a Stop that came during a batch is not missed.
  guard.WaitFor(wake_, pause, [this]() REQUIRES(lock_) { return stopping_; });
  return !stopping_;
}

void LedgerSweeper::Run() {
  while (Pause(options_.interval) && Sweep()) {
  }
}

bool LedgerSweeper::Sweep() {
  project::db::DAOHelper dao = project::db::NewDAOHelper(options_.datasource);
  toolkit::base::Error err = dao.PrepareDBConn();
  // Fixed for the whole sweep: rows that pass the window meanwhile wait for the next one.
  const std::int64_t olderThan = LedgerNow() - options_.window.count();
  while (!err) {
    auto [deleted, sweepError] = SweepLedgerBatch(*dao.Conn, olderThan, options_.batchRows);
    err = std::move(sweepError);
    if (err) break;
    ServiceMetrics().idempotencyKeysSwept.Add(static_cast<std::uint64_t>(deleted));
    warned_ = false;
    // A batch that is not full ends the sweep: with batchRows 1000, 2500 old rows go as 1000, 1000
    // and 500.
    if (deleted < options_.batchRows) return true;
    if (!Pause(kBetweenBatches)) return false;
  }
  if (!warned_) toolkit::log::WarnTypef(kLogTypeDB, "err:%s", err.Message());
  warned_ = true;
  return true;
}

LedgerSweeper::Options LedgerSweeperOptions(const project::json::SuperValue& config, std::string datasource) {
  const std::int64_t window = std::clamp<std::int64_t>(
      config.IntByPath("ingest.idempotency-window", kDefaultWindowSeconds), 1, kMostWindowSeconds);
  // The division is in whole seconds: a window of 25 s gives 2 s, 5 s gives 0 and is raised to 1
  // s, and 24 h gives 8640 s, cut to 60 s.
  const auto interval = std::clamp<std::chrono::milliseconds>(std::chrono::seconds(window) / 10,
                                                              std::chrono::seconds(1), std::chrono::seconds(60));
  return {std::move(datasource), std::chrono::seconds(window), interval};
}

}  // namespace app
