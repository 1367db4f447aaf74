/*
 * Keeps requests in a local SQLite file while the main database cannot take them, and hands them
 * back in arrival order. Keep plans a batch against the size bound and the disk's room, inserts it
 * under one lock and syncs it after the lock is released. Oldest rebuilds requests from the two
 * tables without taking them out, so the same ones come back until Remove deletes them. Counts,
 * next sequence number and state flags live in memory under lock_; Ready loads the counts and the
 * number from the file and must succeed before the file is read or written. Waiting threads sleep
 * on one condition variable, which new requests and Wake signal.
 */
#include "app/spool.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>

#include "app/ledger.h"
#include "app/service_metrics.h"
#include "toolkit/base/format.h"
#include "toolkit/base/text.h"
#include "toolkit/db/driver.h"
#include "toolkit/log/logger.h"
#include "toolkit/log/xml_config.h"

namespace app {

using toolkit::base::Any;
using toolkit::base::Error;

namespace {

// What a waiting request costs besides its values: its share of the row's record and index.
constexpr std::int64_t kRowOverhead = 32;

// The unique pair of key and scope is what makes a second insert of a kept request fail or do
// nothing. The rows have no key of their own and hang on their request by fseq alone, hence the
// index.
const std::array<std::string, 3> kSchema = {
    "CREATE TABLE IF NOT EXISTS spool_requests ("
    " fseq INTEGER PRIMARY KEY, fbatchid TEXT NOT NULL, fkey TEXT NOT NULL, fscope TEXT NOT NULL,"
    " fbodyhash TEXT NOT NULL, funparsed INTEGER NOT NULL, frows INTEGER NOT NULL, fbytes INTEGER NOT NULL,"
    " fspooled INTEGER NOT NULL, fmaybestored INTEGER NOT NULL, UNIQUE (fkey, fscope))",
    "CREATE TABLE IF NOT EXISTS spool_rows ("
    " fseq INTEGER NOT NULL, fid TEXT NOT NULL, fsid INTEGER NOT NULL, fval1 TEXT NOT NULL, fval2 TEXT NOT NULL,"
    " ftime TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS spool_rows_fseq ON spool_rows (fseq)",
};
// PlanKeep appends its values in exactly this order, ten to a request, and KeepOneByOne cuts them
// apart by this count. A new column must be added here, in the table and in PlanKeep together.
constexpr std::array<std::string_view, 10> kRequestColumns = {
    "fseq", "fbatchid", "fkey", "fscope", "fbodyhash", "funparsed", "frows", "fbytes", "fspooled", "fmaybestored"};
constexpr std::array<std::string_view, 6> kRowColumns = {"fseq", "fid", "fsid", "fval1", "fval2", "ftime"};
// On a kept key this affects zero rows instead of failing, which is how KeepOneByOne recognises a
// duplicate without losing its transaction.
const std::string kInsertRequest =
    toolkit::db::SingleRowInsert("spool_requests", kRequestColumns) + " ON CONFLICT (fkey, fscope) DO NOTHING";
const std::string kInsertRow = toolkit::db::SingleRowInsert("spool_rows", kRowColumns);
const std::string kKeptKey = "SELECT fbodyhash, funparsed FROM spool_requests WHERE fkey = ? AND fscope = ?";
// SUM and MAX are null over an empty table; COALESCE turns them into 0, so an empty file starts
// with zero counts and sequence number 1.
const std::string kContents =
    "SELECT COUNT(*), COALESCE(SUM(frows), 0), COALESCE(SUM(fbytes), 0), COALESCE(MAX(fseq), 0) FROM spool_requests";
const std::string kOldestTime = "SELECT fspooled FROM spool_requests ORDER BY fseq LIMIT 1";
// The column positions are used as plain indexes in Oldest. The time of spooling is not selected,
// so fmaybestored is at index 8 here, not 9 as in the table.
const std::string kOldestRequests =
    "SELECT fseq, fbatchid, fkey, fscope, fbodyhash, funparsed, frows, fbytes, fmaybestored FROM spool_requests"
    " ORDER BY fseq LIMIT ?";
const std::string kRowsOf =
    "SELECT fseq, fid, fsid, fval1, fval2, ftime FROM spool_rows WHERE fseq >= ? AND fseq <= ? ORDER BY fseq";
const std::string kRemoveRequest = "DELETE FROM spool_requests WHERE fseq = ?";
const std::string kRemoveRows = "DELETE FROM spool_rows WHERE fseq = ?";

std::string TextOf(const toolkit::db::SqlValue& value) {
  const std::string* text = value.Text();
  return text != nullptr ? *text : std::string();
}

std::int64_t IntOf(const toolkit::db::SqlValue& value) {
  std::int64_t n = 0;
  return value.AsInt64(n) ? n : 0;
}

// The entry a kept key answers with, as the ledger's would: the first body's digest and reply.
template <class Source>
std::pair<std::optional<LedgerEntry>, Error> KeptEntry(Source& source, const IdempotencyKey& key) {
  // The source is the database or an open transaction. Within the transaction the lookup also sees
  // requests inserted earlier in the same batch, so two requests with one key in a batch settle
  // against each other.
  auto [found, err] = source.Query(kKeptKey, {Any(key.key), Any(key.scope)});
  // Not found and failed both give no entry; the error alone tells them apart.
  if (err || found.empty()) return {std::nullopt, err};
  return {LedgerEntry{TextOf(found[0][0]), AcceptedReply(static_cast<int>(IntOf(found[0][1])))}, Error()};
}

// Counts the readings that PlanKeep will store, skipping those without values. The batch id and
// the time count again for each row: an id of 10 bytes, values of 3 and 0 and a time of 19 make 10
// + 3 + 0 + 19 + 32 = 64, plus kFidLength.
std::int64_t RequestBytes(const IngestRequest& request) {
  std::int64_t bytes = 0;
  for (const Reading& reading : request.readings) {
    if (!reading.hasValues) continue;
    bytes += kFidLength +
             static_cast<std::int64_t>(request.id.size() + reading.val1.size() + reading.val2.size() +
                                       request.times[reading.time].size()) +
             kRowOverhead;
  }
  return bytes;
}

// The key a request is kept and forwarded under. Without a key of its own: its batch id and a
// random part, since a process started again within the second numbers its batches as the
// last one did.
IdempotencyKey SpoolKey(const IngestRequest& request) {
  if (request.key) return *request.key;
  std::string key = request.id + "/" + toolkit::base::RandKeyString(kFidLength);
  // Taken before the key is moved away below. The digest is of the generated key, not of the body.
  std::string digest = BodyDigest(key);
  return {std::string(kSpoolScope), std::move(key), std::move(digest)};
}

// What a "file:" URI names on disk.
std::filesystem::path FileOf(const std::string& path) {
  std::string_view name = path;
  // For "file:/var/a.db?mode=rwc" the question mark is at 14, so 14 - 5 = 9 characters from
  // position 5 give "/var/a.db". Without a question mark the rest of the name is taken.
  if (name.starts_with("file:"))
    name = name.substr(5, name.find('?') == std::string_view::npos ? name.npos : name.find('?') - 5);
  return std::filesystem::path(std::string(name));
}

// A file that cannot be measured counts as 0, which covers a write-ahead log that does not exist
// at the moment.
std::int64_t FileSize(const std::filesystem::path& file) {
  std::error_code failed;
  const std::uintmax_t size = std::filesystem::file_size(file, failed);
  return failed ? 0 : static_cast<std::int64_t>(size);
}

// The bytes of the spool's disk that new requests may take: what is free, less as much as the
// spool's files take and a reserve. Unbounded when the disk cannot be asked.
std::int64_t DiskRoom(const std::string& path) {
  constexpr std::int64_t kReserve = std::int64_t{1} << 20;
  // Made absolute first, since a bare name such as "spool.db" has an empty parent path that could
  // not be asked for its space.
  const std::filesystem::path file = std::filesystem::absolute(FileOf(path));
  std::error_code failed;
  const std::filesystem::space_info space = std::filesystem::space(file.parent_path(), failed);
  if (failed) return std::numeric_limits<std::int64_t>::max();
  std::filesystem::path wal = file;
  wal += "-wal";
  // With 100 MB free, a file of 30 MB and a log of 10 MB, 59 MB remain. The result can be
  // negative, and PlanKeep then refuses whatever it is given.
  return static_cast<std::int64_t>(space.available) - FileSize(file) - FileSize(wal) - kReserve;
}

Error SpoolError(const std::string& path, const Error& err) {
  return toolkit::db::CannotServeError(
      toolkit::base::Sprintf("the spool %s cannot be written: %s", path, err.Message()));
}

// A request rebuilt from its spooled rows: the values go into owned first, and the readings
// view into it once it no longer grows.
struct Rebuilt {
  // Held by pointer so that the request, and with it the string the readings view into, stays at
  // one address while the Rebuilt objects move in their vector and the pointer passes to the
  // caller.
  std::unique_ptr<IngestRequest> request = std::make_unique<IngestRequest>();
  std::vector<std::array<std::size_t, 4>> spans;  // val1 offset, size, val2 offset, size
};

void AddRow(Rebuilt& rebuilt, const toolkit::db::Row& row) {
  IngestRequest& request = *rebuilt.request;
  Reading& reading = request.readings.emplace_back();
  const std::string fid = TextOf(row[1]);
  std::copy_n(fid.begin(), std::min(fid.size(), reading.fid.size()), reading.fid.begin());
  reading.sid = IntOf(row[2]);
  const std::string val1 = TextOf(row[3]);
  const std::string val2 = TextOf(row[4]);
  // Offsets are noted instead of views because appending may reallocate owned. With 10 bytes there
  // already, "abc" and "de" give {10, 3, 13, 2}.
  rebuilt.spans.push_back({request.owned.size(), val1.size(), request.owned.size() + val1.size(), val2.size()});
  request.owned += val1;
  request.owned += val2;
  std::string time = TextOf(row[5]);
  const auto known = std::find(request.times.begin(), request.times.end(), time);
  // Readings share equal times through an index. For a time not seen before, the search ends at
  // the end, so the index equals the current size, the very place the next line puts it.
  reading.time = static_cast<std::uint32_t>(known - request.times.begin());
  if (known == request.times.end()) request.times.push_back(std::move(time));
  ++request.rows;
}

void FinishRebuild(Rebuilt& rebuilt) {
  IngestRequest& request = *rebuilt.request;
  const std::string_view owned = request.owned;
  for (std::size_t i = 0; i < request.readings.size(); ++i) {
    const auto& [at1, size1, at2, size2] = rebuilt.spans[i];
    request.readings[i].val1 = owned.substr(at1, size1);
    request.readings[i].val2 = owned.substr(at2, size2);
  }
}

}  // namespace

SpoolOptions SpoolOptionsFrom(const project::json::SuperValue& config) {
  SpoolOptions options;
  options.path = config.StringByPath("ingest.spool-path", "");
  const std::string size = config.StringByPath("ingest.spool-max-size", "");
  if (size.empty()) return options;
  // A result of zero or below counts as unreadable and leaves the default bound in place, with a
  // warning.
  if (const std::int64_t parsed = toolkit::log::strToNumSuffix(size, 1024); parsed > 0) {
    options.maxBytes = parsed;
  } else {
    toolkit::log::Warnf("ingest.spool-max-size %q is not a size; the spool keeps at most %d bytes", size,
                        options.maxBytes);
  }
  return options;
}

Spool::Spool(SpoolOptions options) : options_(std::move(options)) {
  toolkit::base::MutexLock guard(lock_);
  // A failure here is only logged, so the service starts without a usable spool; later calls try
  // Ready again.
  if (Error err = Ready()) {
    toolkit::log::WarnTypef(kLogTypeDB, "err:%s", err.Message());
  } else if (contents_.requests > 0) {
    toolkit::log::WarnTypef(kLogTypeDB, "spool: %d requests (%d rows) wait in %s to be forwarded to datasource main",
                            contents_.requests, contents_.rows, options_.path);
  }
}

Error Spool::Ready() {
  if (ready_) return {};
  // An open database is kept when ready_ is cleared after a failed write, so the next call reads
  // the contents again without opening the file anew.
  if (!db_) {
    auto [db, err] = toolkit::db::Open("sqlite3", options_.path);
    if (err) return SpoolError(options_.path, err);
    db_ = std::move(db);
  }
  std::array<toolkit::db::Statement, kSchema.size()> statements{toolkit::db::Statement{kSchema[0], {}},
                                                                toolkit::db::Statement{kSchema[1], {}},
                                                                toolkit::db::Statement{kSchema[2], {}}};
  if (Error err = db_->ExecTransaction(statements)) return SpoolError(options_.path, err);
  auto [rows, err] = db_->Query(kContents);
  if (err || rows.empty()) return SpoolError(options_.path, err ? err : Error("no contents"));
  contents_.requests = IntOf(rows[0][0]);
  contents_.rows = IntOf(rows[0][1]);
  contents_.bytes = IntOf(rows[0][2]);
  // Continues after the highest number in the file, for example 42 after 41, so new requests sort
  // behind those that waited through a restart.
  nextSeq_ = IntOf(rows[0][3]) + 1;
  auto [oldest, oldestErr] = db_->Query(kOldestTime);
  if (oldestErr) return SpoolError(options_.path, oldestErr);
  contents_.oldestSpooled = oldest.empty() ? 0 : IntOf(oldest[0][0]);
  // Set last: a failure in any step above leaves it false, and the next call repeats them all,
  // which the IF NOT EXISTS statements allow.
  ready_ = true;
  Publish();
  return {};
}

// Must follow each change of contents_, or the metrics show old figures.
void Spool::Publish() {
  const Metrics& metrics = ServiceMetrics();
  metrics.spoolRequests.Set(contents_.requests);
  metrics.spoolRows.Set(contents_.rows);
  metrics.spoolBytes.Set(contents_.bytes);
  metrics.spoolOldestSpooled.store(contents_.oldestSpooled);
}

Spool::Plan Spool::PlanKeep(std::span<const IngestRequest* const> requests, std::vector<StoreOutcome>& outcomes,
                            bool mayBeStored) {
  Plan plan;
  plan.now = LedgerNow();
  // Numbers are handed out from a copy. nextSeq_ itself moves in Account, after the insert
  // succeeded, so a failed batch uses up none.
  std::int64_t seq = nextSeq_;
  std::int64_t bytesWaiting = contents_.bytes;
  std::int64_t room = DiskRoom(options_.path);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const IngestRequest& request = *requests[i];
    const std::int64_t bytes = RequestBytes(request);
    std::string refusal;
    // A refusal does not end the loop, so a smaller request further on can still fit. With a bound
    // of 1000 and 900 waiting, 150 more is refused, but a following 80 is kept and makes 980.
    if (bytesWaiting + bytes > options_.maxBytes) {
      refusal =
          toolkit::base::Sprintf("the spool %s is full: %d bytes wait, %d more would pass ingest.spool-max-size (%d)",
                                 options_.path, bytesWaiting, bytes, options_.maxBytes);
    } else if (room < 2 * bytes) {
      // Each byte kept is charged twice, once for the space it takes and once for the equal amount
      // that must stay free. With room for 100, a request of 60 needs 120 and is refused.
      refusal = toolkit::base::Sprintf(
          "the disk of the spool %s is nearly full: it must keep as much free as the spool takes, and 1 MB, "
          "for forwarding",
          options_.path);
    }
    if (!refusal.empty()) {
      outcomes[i] = {StoreOutcome::End::CannotServe, 0, toolkit::db::CannotServeError(std::move(refusal))};
      continue;
    }
    bytesWaiting += bytes;
    room -= 2 * bytes;
    plan.kept.push_back({i, seq++, bytes, SpoolKey(request)});
  }
  refusing_ = plan.kept.size() < requests.size();
  // The keys are in place now: the arguments view into them.
  for (const Plan::Kept& kept : plan.kept) {
    const IngestRequest& request = *requests[kept.index];
    const Any seq(static_cast<long long>(kept.seq));
    // These arguments hold views, not copies, so the requests and plan.kept must outlive the
    // insert. Returning the plan is fine: moving a vector hands over its buffer, and the keys stay
    // where they are.
    plan.heads.insert(plan.heads.end(),
                      {seq, Any(std::string_view(request.id)), Any(std::string_view(kept.key.key)),
                       Any(std::string_view(kept.key.scope)), Any(std::string_view(kept.key.bodyDigest)),
                       Any(static_cast<long long>(request.unparsed)), Any(static_cast<long long>(request.rows)),
                       Any(static_cast<long long>(kept.bytes)), Any(static_cast<long long>(plan.now)),
                       Any(static_cast<long long>(mayBeStored ? 1 : 0))});
    // The readings with values must number exactly request.rows, since KeepOneByOne uses that
    // count to find where the next request's rows begin.
    for (const Reading& reading : request.readings) {
      if (!reading.hasValues) continue;
      plan.rows.insert(plan.rows.end(), {seq, Any(std::string_view(reading.fid.data(), reading.fid.size())),
                                         Any(static_cast<long long>(reading.sid)), Any(reading.val1), Any(reading.val2),
                                         Any(std::string_view(request.times[reading.time]))});
    }
  }
  return plan;
}

Error Spool::KeepOneByOne(std::span<const IngestRequest* const> requests, Plan& plan,
                          std::vector<StoreOutcome>& outcomes) {
  auto [tx, err] = db_->Begin();
  if (err) return err;
  const std::size_t headColumns = kRequestColumns.size();
  const std::size_t rowColumns = kRowColumns.size();
  std::size_t row = 0;
  std::vector<Plan::Kept> stored;
  for (std::size_t k = 0; k < plan.kept.size(); ++k) {
    const Plan::Kept& kept = plan.kept[k];
    const std::size_t rows = requests[kept.index]->rows;
    // A window on the flat list of values: the third request (k = 2) has values 20 to 29.
    const std::span<const Any> head(plan.heads.data() + k * headColumns, headColumns);
    auto [inserted, insertErr] = tx->Exec(kInsertRequest, head);
    if (insertErr) return insertErr;
    if (inserted.RowsAffected().first == 0) {
      auto [entry, foundErr] = KeptEntry(*tx, kept.key);
      if (!entry) return foundErr ? foundErr : Error("a kept key is gone");
      outcomes[kept.index] = SettledByLedger(kept.key, *entry);
    } else {
      for (std::size_t r = row; r < row + rows; ++r) {
        const std::span<const Any> values(plan.rows.data() + r * rowColumns, rowColumns);
        if (Error rowErr = tx->Exec(kInsertRow, values).second) return rowErr;
      }
      stored.push_back(kept);
    }
    // Advanced for a duplicate too, whose rows are in the plan although they are not inserted. If
    // a duplicate has 3 rows, the next request starts at row 3, which is value 18.
    row += rows;
  }
  if (Error commitErr = tx->Commit()) return commitErr;
  // Narrowed only after the commit. If anything fails earlier, the plan still lists all planned
  // requests, and Keep marks each of them as failed, including those already answered as
  // duplicates.
  plan.kept = std::move(stored);
  return {};
}

std::vector<std::optional<LedgerEntry>> Spool::KeptKeys(std::span<const IdempotencyKey* const> keys) {
  std::vector<std::optional<LedgerEntry>> entries(keys.size());
  toolkit::base::MutexLock guard(lock_);
  if (!ready_ || contents_.requests == 0) return entries;
  // A read error is dropped, so that key looks like one not kept.
  for (std::size_t i = 0; i < keys.size(); ++i) entries[i] = KeptEntry(*db_, *keys[i]).first;
  return entries;
}

void Spool::Account(std::span<const IngestRequest* const> requests, const Plan& plan, const Error& why) {
  if (plan.kept.empty()) return;
  nextSeq_ = plan.kept.back().seq + 1;
  // Checked before the counts grow, so the oldest time is set and the warning logged once as the
  // spool goes from empty to filled, not for each batch.
  if (contents_.requests == 0) {
    contents_.oldestSpooled = plan.now;
    toolkit::log::WarnTypef(kLogTypeDB,
                            "spool: datasource main cannot serve (%s): requests are kept in %s until it can again",
                            why.Message(), options_.path);
  }
  std::int64_t rows = 0;
  for (const Plan::Kept& kept : plan.kept) {
    rows += static_cast<std::int64_t>(requests[kept.index]->rows);
    contents_.bytes += kept.bytes;
  }
  contents_.requests += static_cast<std::int64_t>(plan.kept.size());
  contents_.rows += rows;
  Publish();
  const Metrics& metrics = ServiceMetrics();
  metrics.spooledRequests.Add(plan.kept.size());
  metrics.spooledRows.Add(static_cast<std::uint64_t>(rows));
  // Ends AwaitRequests. A thread in AwaitWake is roused too, but finds woken_ unset and sleeps on.
  changed_.notify_all();
}

// The requests go in as one batch, committed while the lock is held and synced after it is
// let go, so that the next keep commits during this one's sync (one sync serves both). A key
// kept already refuses the batch; then each request goes in on its own, its key looked at.
std::vector<StoreOutcome> Spool::Keep(std::span<const IngestRequest* const> requests, const Error& why,
                                      bool mayBeStored) {
  // Every outcome starts as Spooled; refusals, duplicates and failures overwrite theirs.
  std::vector<StoreOutcome> outcomes(requests.size(), StoreOutcome{StoreOutcome::End::Spooled});
  auto failKept = [&outcomes](const Plan& plan, const Error& err) {
    for (const Plan::Kept& kept : plan.kept) outcomes[kept.index] = {StoreOutcome::End::CannotServe, 0, err};
  };
  // Declared outside the locked block, as is the plan, because the sync runs after the lock is
  // released and its failure needs the list of kept requests.
  toolkit::db::CommitSync sync;
  Plan plan;
  {
    toolkit::base::MutexLock guard(lock_);
    if (Error err = Ready()) {
      refusing_ = true;
      for (StoreOutcome& outcome : outcomes) outcome = {StoreOutcome::End::CannotServe, 0, err};
      return outcomes;
    }
    plan = PlanKeep(requests, outcomes, mayBeStored);
    if (plan.kept.empty()) return outcomes;
    const std::array batches{toolkit::db::RowBatch{"spool_requests", kRequestColumns, plan.heads},
                             toolkit::db::RowBatch{"spool_rows", kRowColumns, plan.rows}};
    auto [later, err] = db_->InsertRowsSyncLater(batches);
    // The batch insert has no conflict clause, so a key already kept surfaces as a data error.
    // Other kinds of error skip the slow path and fail the batch.
    if (err.Is(toolkit::db::ErrCodeData)) err = KeepOneByOne(requests, plan, outcomes);
    if (err) {
      // Whatever the file holds now is read again before the next keep.
      ready_ = false;
      refusing_ = true;
      failKept(plan, SpoolError(options_.path, err));
      return outcomes;
    }
    sync = std::move(later);
    // Counted before the sync, as the rows are already committed to the file and Oldest may hand
    // them out from now on. A failed sync changes the answers but not the counts.
    Account(requests, plan, why);
  }
  if (sync) {
    if (Error err = sync()) {
      // The requests are in the file but maybe not on disk: they are answered 503 and may
      // still be forwarded, as a commit to the database whose sync failed.
      failKept(plan, SpoolError(options_.path, err));
    }
  }
  return outcomes;
}

std::pair<Spool::Requests, Error> Spool::Oldest(std::size_t maxRows) {
  toolkit::base::MutexLock guard(lock_);
  if (Error err = Ready()) return {Requests(), err};
  auto [heads, err] = db_->Query(kOldestRequests, {Any(static_cast<long long>(std::max<std::size_t>(maxRows, 1)))});
  if (err) return {Requests(), SpoolError(options_.path, err)};
  std::vector<Rebuilt> rebuilt;
  std::size_t rows = 0;
  for (const toolkit::db::Row& head : heads) {
    const auto requestRows = static_cast<std::size_t>(IntOf(head[6]));
    // The first request is taken whatever its size, or one larger than maxRows would block the
    // spool for good. With maxRows 100 and requests of 60, 30 and 20 rows, the first two are
    // taken, as the third would make 110.
    if (!rebuilt.empty() && rows + requestRows > maxRows) break;
    rows += requestRows;
    IngestRequest& request = *rebuilt.emplace_back().request;
    request.spoolSeq = IntOf(head[0]);
    request.id = TextOf(head[1]);
    // The scope comes first in IdempotencyKey but the key comes first in the query, hence index 3
    // before 2.
    request.key = IdempotencyKey{TextOf(head[3]), TextOf(head[2]), TextOf(head[4])};
    request.unparsed = static_cast<int>(IntOf(head[5]));
    request.spoolBytes = IntOf(head[7]);
    request.mayBeStored = IntOf(head[8]) != 0;
  }
  Requests requests;
  if (rebuilt.empty()) return {std::move(requests), Error()};
  auto [spooledRows, rowsErr] = db_->Query(kRowsOf, {Any(static_cast<long long>(rebuilt.front().request->spoolSeq)),
                                                     Any(static_cast<long long>(rebuilt.back().request->spoolSeq))});
  if (rowsErr) return {Requests(), SpoolError(options_.path, rowsErr)};
  // Walks requests and rows side by side, which works because both queries sort by fseq. A row
  // whose request is not in the list is skipped: with requests 5 and 7, a row of 6 moves on to 7
  // and is not added.
  std::size_t at = 0;
  for (const toolkit::db::Row& row : spooledRows) {
    const std::int64_t seq = IntOf(row[0]);
    while (at < rebuilt.size() && rebuilt[at].request->spoolSeq < seq) ++at;
    if (at == rebuilt.size()) break;
    if (rebuilt[at].request->spoolSeq == seq) AddRow(rebuilt[at], row);
  }
  for (Rebuilt& one : rebuilt) {
    FinishRebuild(one);
    requests.push_back(std::move(one.request));
  }
  return {std::move(requests), Error()};
}

// Meaningful for a request from Oldest, which sets spoolSeq and spoolBytes. The bytes are those
// charged when it was kept, so Remove subtracts just what Account added.
SpoolPlace PlaceOf(const IngestRequest& request) {
  return {request.spoolSeq, static_cast<std::int64_t>(request.rows), request.spoolBytes};
}

Error Spool::Remove(std::span<const SpoolPlace> requests) {
  if (requests.empty()) return {};
  toolkit::base::MutexLock guard(lock_);
  if (Error err = Ready()) return err;
  std::vector<Any> seqs;
  // All numbers are in place before the statements take spans of them; a vector still growing
  // could move them and leave the spans dangling.
  seqs.reserve(requests.size());
  for (const SpoolPlace& request : requests) seqs.emplace_back(static_cast<long long>(request.seq));
  std::vector<toolkit::db::Statement> statements;
  statements.reserve(seqs.size() * 2);
  for (const Any& seq : seqs) {
    // Rows and request go in one transaction, so a crash cannot leave a request without its rows.
    // Both statements share the one bound number.
    statements.push_back({kRemoveRows, std::span(&seq, 1)});
    statements.push_back({kRemoveRequest, std::span(&seq, 1)});
  }
  if (Error err = db_->ExecTransaction(statements)) return SpoolError(options_.path, err);
  refusing_ = false;
  // The counts fall by what the caller passes, not by the rows deleted, so each place must be
  // passed to Remove just once.
  for (const SpoolPlace& request : requests) {
    --contents_.requests;
    contents_.rows -= request.rows;
    contents_.bytes -= request.bytes;
  }
  auto [oldest, err] = db_->Query(kOldestTime);
  // The removal is already committed, so a failed read here only reports 0 as the oldest time and
  // is not returned as an error.
  contents_.oldestSpooled = err || oldest.empty() ? 0 : IntOf(oldest[0][0]);
  Publish();
  if (contents_.requests == 0) {
    toolkit::log::WarnTypef(kLogTypeDB, "spool: %s is empty again: every request kept there is in datasource main",
                            options_.path);
  }
  return {};
}

SpoolContents Spool::Contents() const {
  toolkit::base::MutexLock guard(lock_);
  return contents_;
}

bool Spool::Accepting() const {
  toolkit::base::MutexLock guard(lock_);
  return ready_ && !refusing_;
}

void Spool::AwaitRequests() {
  toolkit::base::MutexLock guard(lock_);
  // Wake ends this wait even with nothing kept, so the caller must be ready for Oldest to return
  // no requests. A Wake sent before the wait began is remembered in woken_ and ends it at once.
  guard.Wait(changed_, [this]() REQUIRES(lock_) { return woken_ || contents_.requests > 0; });
  woken_ = false;
}

void Spool::AwaitWake(std::chrono::milliseconds limit) {
  toolkit::base::MutexLock guard(lock_);
  guard.WaitFor(changed_, limit, [this]() REQUIRES(lock_) { return woken_; });
  // Cleared by the first waiter to get here, so with several threads waiting one Wake may end only
  // one wait.
  woken_ = false;
}

void Spool::Wake() {
  toolkit::base::MutexLock guard(lock_);
  woken_ = true;
  changed_.notify_all();
}

}  // namespace app
