// Spool: a local SQLite file that keeps the requests datasource "main" cannot take, so that a
// collector's readings are safe on local disk while the database is away.
//
// Keep stores requests exactly as stamped (fid, batch id, time of every row) with what their
// ledger row needs, in one transaction that is on stable storage before Keep returns. Every
// request is kept under a key that the ledger (ledger.h) will hold once it is forwarded: its
// own Idempotency-Key, or else its batch id and a random part in kSpoolScope, a scope no
// client has (a certificate subject always holds "="). So a forwarded request whose rows the database took
// but whose removal from the spool was lost (a crash, a power cut) is found in the ledger
// and removed without storing anything twice. A key kept already answers a resend from the
// spool, as the ledger would (Keep, and KeptKeys for a resend the database could take).
// Oldest gives the requests waiting longest, in arrival order, rebuilt for the commit groups;
// Remove takes forwarded ones out. The file holds two tables of its own: spool_requests and
// spool_rows.
// The size bound counts the bytes of the rows' values (and a little per row), so that what
// waits is held to about maxBytes on disk; the file keeps its pages for the next outage. The
// disk must keep free as much again as the files take, and 1 MB: forwarding writes (the log
// copied into the file, the removals), and a spool that filled its disk could not drain.
// Errors: Keep answers CannotServe for a request that would pass the bound ("the spool is
// full") or the disk's room ("nearly full") and for every request when the file cannot be written (its folder missing or
// read-only, the disk full): nothing of them is kept. A file that cannot be opened is tried
// again on each Keep and Oldest.
// Thread safety: every function may be called from any thread; one transaction at a time
// runs on the file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/ingest_rows.h"
#include "app/ledger.h"
#include "project/json/super_value.h"
#include "toolkit/base/mutex.h"
#include "toolkit/db/sql.h"

namespace app {

inline constexpr std::string_view kSpoolScope = "(spool)";

struct SpoolOptions {
  std::string path;  // empty: no spool
  std::int64_t maxBytes = std::int64_t{1} << 30;
};
// "ingest.spool-path" and "ingest.spool-max-size" (a size: "512M", "1G"; default 1G).
SpoolOptions SpoolOptionsFrom(const project::json::SuperValue& config);

// What waits in the spool.
struct SpoolContents {
  std::int64_t requests = 0;
  std::int64_t rows = 0;
  std::int64_t bytes = 0;
  std::int64_t oldestSpooled = 0;  // seconds since 1970 of the oldest request; 0 when empty
};

// Where a request Oldest gave waits, and what it counts for.
struct SpoolPlace {
  std::int64_t seq = 0;
  std::int64_t rows = 0;
  std::int64_t bytes = 0;
};
SpoolPlace PlaceOf(const IngestRequest& request);

class Spool {
 public:
  explicit Spool(SpoolOptions options);
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  const std::string& Path() const { return options_.path; }

  // Keeps requests in one durable transaction; the outcome of each, in their order: Spooled,
  // Replayed or KeyReused (its key is kept already), or CannotServe with nothing kept. why:
  // the database's failure, for the log. mayBeStored: a lost commit may hold their rows.
  std::vector<StoreOutcome> Keep(std::span<const IngestRequest* const> requests, const toolkit::base::Error& why,
                                 bool mayBeStored) EXCLUDES(lock_);
  // The requests waiting longest, in arrival order: at least one when any waits, and no more
  // than fit in maxRows rows. Each has its spoolSeq and its key.
  using Requests = std::vector<std::unique_ptr<IngestRequest>>;
  std::pair<Requests, toolkit::base::Error> Oldest(std::size_t maxRows) EXCLUDES(lock_);
  // The entry each of keys waits here under, as the ledger would hold it once forwarded (the
  // body's digest, the reply), in their order; none for a key not kept, and none at all from
  // a file not open yet (nothing was kept since start) or that cannot be read.
  std::vector<std::optional<LedgerEntry>> KeptKeys(std::span<const IdempotencyKey* const> keys) EXCLUDES(lock_);
  // Takes out requests that Oldest gave, forwarded or found stored.
  toolkit::base::Error Remove(std::span<const SpoolPlace> requests) EXCLUDES(lock_);

  SpoolContents Contents() const EXCLUDES(lock_);
  // Whether requests are kept now: the file is open, and no request was refused since the
  // last keep that took all its requests or the last removal.
  bool Accepting() const EXCLUDES(lock_);
  // Waits until a request waits, or Wake is called.
  void AwaitRequests() EXCLUDES(lock_);
  // Waits until Wake is called, at most limit.
  void AwaitWake(std::chrono::milliseconds limit) EXCLUDES(lock_);
  void Wake() EXCLUDES(lock_);

 private:
  // What one Keep stores: the requests within the bound, each with its place and key, and the
  // values of their rows in both tables.
  struct Plan {
    struct Kept {
      std::size_t index = 0;  // in the requests given
      std::int64_t seq = 0;
      std::int64_t bytes = 0;
      IdempotencyKey key;
    };
    std::vector<Kept> kept;
    std::vector<toolkit::base::Any> heads;  // of spool_requests
    std::vector<toolkit::base::Any> rows;   // of spool_rows
    std::int64_t now = 0;
  };

  // Opens the file and reads what waits in it, once; the error when it cannot be done.
  toolkit::base::Error Ready() REQUIRES(lock_);
  // Refuses the requests that would pass the bound (their outcomes) and plans the others.
  Plan PlanKeep(std::span<const IngestRequest* const> requests, std::vector<StoreOutcome>& outcomes, bool mayBeStored)
      REQUIRES(lock_);
  // Stores the plan one request at a time, in one durable transaction, answering a key kept
  // already from the file; plan keeps only the requests stored.
  toolkit::base::Error KeepOneByOne(std::span<const IngestRequest* const> requests, Plan& plan,
                                    std::vector<StoreOutcome>& outcomes) REQUIRES(lock_);
  // Counts what plan stored.
  void Account(std::span<const IngestRequest* const> requests, const Plan& plan, const toolkit::base::Error& why)
      REQUIRES(lock_);
  void Publish() REQUIRES(lock_);

  const SpoolOptions options_;
  mutable toolkit::base::Mutex lock_;
  std::condition_variable changed_;
  std::shared_ptr<toolkit::db::DB> db_ GUARDED_BY(lock_);
  bool ready_ GUARDED_BY(lock_) = false;
  bool woken_ GUARDED_BY(lock_) = false;
  bool refusing_ GUARDED_BY(lock_) = false;
  SpoolContents contents_ GUARDED_BY(lock_);
  std::int64_t nextSeq_ GUARDED_BY(lock_) = 1;
};

}  // namespace app
