#include "app/commit_groups.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <tuple>
#include <utility>

#include "app/ledger.h"
#include "app/service_metrics.h"
#include "app/spool.h"
#include "project/db/dao_helper.h"
#include "toolkit/db/sql.h"
#include "toolkit/log/logger.h"

namespace app {

using toolkit::base::Any;
using toolkit::base::Error;

namespace {

// Each request's done runs once; the pending entry forgets it then.
template <class Group>
void CompleteAll(Group& group, const StoreOutcome& outcome) {
  for (auto& pending : group) {
    if (pending.done) std::exchange(pending.done, nullptr)(outcome);
  }
}

template <class Group>
bool HasKeys(const Group& group) {
  return std::ranges::any_of(group, [](const auto& pending) { return pending.request->key.has_value(); });
}

// Completes the requests of group whose Idempotency-Key the ledger holds already, and leaves
// the others in it; when the ledger cannot be read, the requests with keys move to unserved
// and the error comes back.
template <class Group>
Error SettleKnownKeys(toolkit::db::DBConn& conn, Group& group, Group& unserved) {
  std::vector<const IdempotencyKey*> keys;
  for (const auto& pending : group) {
    if (pending.request->key) keys.push_back(&*pending.request->key);
  }
  if (keys.empty()) return {};
  auto [entries, err] = LookUpKeys(conn, keys);
  std::size_t k = 0;
  for (auto& pending : group) {
    if (!pending.request->key) continue;
    if (err) {
      unserved.push_back(std::move(pending));
    } else if (const std::optional<LedgerEntry>& entry = entries[k]) {
      std::exchange(pending.done, nullptr)(SettledByLedger(*pending.request->key, *entry));
    }
    ++k;
  }
  std::erase_if(group, [](const auto& pending) { return !pending.done; });
  return err;
}

bool MayBeStored(const Error& err) {
  return err.Is(toolkit::db::ErrCodeCommitUnknown) || err.Is(toolkit::db::ErrCodeCommitUnsettled);
}

double SecondsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

}  // namespace

CommitGroups::CommitGroups(Options options) : options_(std::move(options)) {
  for (int i = 0; i < std::max(1, options_.writers); ++i) writers_.emplace_back([this] { Run(); });
  syncer_ = std::thread([this] { RunSyncer(); });
}

CommitGroups::~CommitGroups() { Stop(); }

void CommitGroups::Submit(std::unique_ptr<IngestRequest> request, Done done) {
  {
    toolkit::base::MutexLock guard(lock_);
    if (!stopping_) {
      waiting_.push_back({std::move(request), std::move(done)});
      ServiceMetrics().requestsWaitingForWriter.Add();
      ready_.notify_one();
      return;
    }
  }
  done({StoreOutcome::End::CannotServe, 0, toolkit::db::CannotServeError("the service is stopping")});
}

void CommitGroups::Stop() {
  {
    toolkit::base::MutexLock guard(lock_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& writer : writers_) {
    if (writer.joinable()) writer.join();
  }
  {
    toolkit::base::MutexLock guard(syncLock_);
    writersDone_ = true;
  }
  syncReady_.notify_all();
  if (syncer_.joinable()) syncer_.join();
}

void CommitGroups::RunSyncer() {
  for (;;) {
    Syncing next;
    {
      toolkit::base::MutexLock guard(syncLock_);
      guard.Wait(syncReady_, [this]() REQUIRES(syncLock_) { return writersDone_ || !syncing_.empty(); });
      if (syncing_.empty()) return;
      next = std::move(syncing_.front());
      syncing_.pop_front();
    }
    try {
      const Error err = next.sync();
      const Metrics& metrics = ServiceMetrics();
      metrics.commitDuration.Observe(SecondsSince(next.started));
      if (err) {
        // The commit is in the file; only a key can tell later whether it lasted.
        Fail(next.group, {StoreOutcome::End::CannotServe, 0, err}, true);
        continue;
      }
      metrics.rowsPerCommit.Observe(static_cast<double>(next.rows));
      MarkServed();
      CompleteAll(next.group, {});
    } catch (const std::exception& e) {
      toolkit::log::Errf("ingest: a commit group failed: %v", std::string(e.what()));
      CompleteAll(next.group, {StoreOutcome::End::CannotServe, 0, Error(e.what())});
    }
  }
}

void CommitGroups::Fail(std::span<Pending> group, const StoreOutcome& failed, bool mayBeStored) {
  if (options_.spool != nullptr) {
    databaseDown_ = true;
    // A request forwarded from the spool stays there for the next try.
    std::vector<Pending*> kept;
    std::vector<const IngestRequest*> requests;
    for (Pending& pending : group) {
      if (!pending.done || pending.request->spoolSeq != 0) continue;
      kept.push_back(&pending);
      requests.push_back(pending.request.get());
    }
    const std::vector<StoreOutcome> outcomes = options_.spool->Keep(requests, failed.err, mayBeStored);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      StoreOutcome outcome = outcomes[i];
      if (outcome.end == StoreOutcome::End::CannotServe) {
        ServiceMetrics().spoolRefused.Add();
        outcome.err = toolkit::db::CannotServeError(failed.err.Message() + "; " + outcome.err.Message());
      }
      std::exchange(kept[i]->done, nullptr)(outcome);
    }
  }
  CompleteAll(group, failed);
}

void CommitGroups::Fail(std::span<Pending> group, const StoreOutcome& failed) {
  Fail(group, failed, MayBeStored(failed.err));
}

bool CommitGroups::WorkWaiting() {
  toolkit::base::MutexLock guard(lock_);
  return !waiting_.empty();
}

std::vector<CommitGroups::Pending> CommitGroups::TakeGroup() {
  std::vector<Pending> group;
  toolkit::base::MutexLock guard(lock_);
  guard.Wait(ready_, [this]() REQUIRES(lock_) { return stopping_ || !waiting_.empty(); });
  std::size_t rows = 0;
  while (!waiting_.empty()) {
    const std::size_t next = waiting_.front().request->rows;
    if (!group.empty() && rows + next > options_.maxRowsPerCommit) break;
    rows += next;
    group.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  ServiceMetrics().requestsWaitingForWriter.Sub(static_cast<std::int64_t>(group.size()));
  return group;
}

void CommitGroups::Run() {
  for (;;) {
    std::vector<Pending> group = TakeGroup();
    if (group.empty()) return;
    try {
      Store(group);
    } catch (const std::exception& e) {
      // Only allocation can fail here; the group's requests must still get their answer.
      toolkit::log::Errf("ingest: a commit group failed: %v", std::string(e.what()));
      CompleteAll(group, {StoreOutcome::End::CannotServe, 0, Error(e.what())});
    }
  }
}

void CommitGroups::MarkServed() {
  if (databaseDown_.exchange(false) && options_.spool != nullptr) options_.spool->Wake();
}

bool CommitGroups::BypassDatabase() {
  if (options_.spool == nullptr || !databaseDown_) return false;
  if (std::chrono::steady_clock::now().time_since_epoch().count() < nextProbe_) return true;
  bool probing = false;
  return !probing_.compare_exchange_strong(probing, true);
}

void CommitGroups::Store(std::vector<Pending>& group) {
  const bool wasDown = databaseDown_;
  if (BypassDatabase()) {
    return Fail(group, {StoreOutcome::End::CannotServe, 0,
                        toolkit::db::CannotServeError("datasource " + options_.datasource +
                                                      " could not serve the last request that tried it")});
  }
  // The group that tries the database again lets the next try come a while after its own.
  const std::shared_ptr<void> probed(nullptr, [this, wasDown](void*) {
    if (!wasDown || options_.spool == nullptr) return;
    nextProbe_ = (std::chrono::steady_clock::now() + kProbeEvery).time_since_epoch().count();
    probing_ = false;
  });
  SettleSpooledKeys(group);
  if (group.empty()) return;
  project::db::DAOHelper dao = project::db::NewDAOHelper(options_.datasource);
  if (Error err = dao.PrepareDBConn()) return Fail(group, {StoreOutcome::End::CannotServe, 0, err});

  // Until the ledger has been read once, keys are looked up before their group is stored, so
  // that a database made before the ledger costs only the requests with keys. From then on
  // keys go in with their rows, and the ledger's primary key refuses a key stored before (a
  // resend); only such a group is looked up, and stored again without the requests the
  // ledger answers.
  bool lookedUp = false;
  std::vector<Pending> unserved;
  auto settleKnownKeys = [&] {
    lookedUp = true;
    const Error err = SettleKnownKeys(*dao.Conn, group, unserved);
    ledgerRead_ = !err;
    if (err) Fail(unserved, {StoreOutcome::End::CannotServe, 0, err});
  };
  if (!ledgerRead_ && HasKeys(group)) settleKnownKeys();
  for (;;) {
    const Error refused = StoreGroup(*dao.Conn, group);
    if (!refused) return;
    if (lookedUp || !HasKeys(group)) break;
    const std::size_t before = group.size();
    settleKnownKeys();
    if (group.size() == before) break;
  }
  // A row was refused for its own values, or a key was stored meanwhile by another instance:
  // each request again on its own, so that only the request it belongs to loses it.
  for (Pending& pending : group) CompleteAlone(*dao.Conn, pending);
}

void CommitGroups::SettleSpooledKeys(std::vector<Pending>& group) {
  if (options_.spool == nullptr) return;
  std::vector<Pending*> keyed;
  std::vector<const IdempotencyKey*> keys;
  for (Pending& pending : group) {
    // A forwarded request is the one waiting there under its key.
    if (!pending.request->key || pending.request->spoolSeq != 0) continue;
    keyed.push_back(&pending);
    keys.push_back(&*pending.request->key);
  }
  if (keys.empty()) return;
  const std::vector<std::optional<LedgerEntry>> entries = options_.spool->KeptKeys(keys);
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    if (entries[i]) std::exchange(keyed[i]->done, nullptr)(SettledByLedger(*keys[i], *entries[i]));
  }
  std::erase_if(group, [](const Pending& pending) { return !pending.done; });
}

void CommitGroups::CompleteAlone(toolkit::db::DBConn& conn, Pending& pending) {
  const StoreOutcome outcome = StoreRequestAlone(conn, *pending.request);
  if (outcome.end == StoreOutcome::End::CannotServe) return Fail(std::span(&pending, 1), outcome);
  MarkServed();
  std::exchange(pending.done, nullptr)(outcome);
}

Error CommitGroups::StoreGroup(toolkit::db::DBConn& conn, std::vector<Pending>& group) {
  auto completeAll = [&group](const StoreOutcome& outcome) { CompleteAll(group, outcome); };
  std::size_t rows = 0;
  // A request of the group whose ledger row, or else first row, tells a lost commit's outcome.
  const IngestRequest* witness = nullptr;
  const Reading* witnessRow = nullptr;
  for (const Pending& pending : group) {
    const IngestRequest& request = *pending.request;
    rows += request.rows;
    if (request.key && (witness == nullptr || !witness->key)) {
      witness = &request;
    } else if (witness == nullptr && request.rows > 0) {
      witness = &request;
      witnessRow = FirstRow(request);
    }
  }
  if (witness == nullptr) {
    completeAll({});
    return {};
  }
  // Only a request alone in its group is larger than a group. It is stored row by row: its
  // statements' arguments held at once could take many times its body's size in memory.
  if (rows > options_.maxRowsPerCommit) {
    CompleteAlone(conn, group.front());
    return {};
  }

  std::vector<Any> args;
  args.reserve(rows * kColumnCount);
  std::vector<const IngestRequest*> keyed;
  for (const Pending& pending : group) {
    AppendRowArgs(args, *pending.request);
    if (pending.request->key) keyed.push_back(pending.request.get());
  }
  // Sorted by key and scope: two instances' commits holding the same keys then wait for each
  // other's rows in one order, never in a cycle (a deadlock would fail a group whole).
  std::sort(keyed.begin(), keyed.end(), [](const IngestRequest* a, const IngestRequest* b) {
    return std::tie(a->key->key, a->key->scope) < std::tie(b->key->key, b->key->scope);
  });
  std::vector<Any> ledger;
  const std::int64_t now = LedgerNow();
  for (const IngestRequest* request : keyed) AppendLedgerRow(ledger, *request, AcceptedReply(request->unparsed), now);
  const std::array batches{toolkit::db::RowBatch{kDeviceTable, kDeviceColumns, args},
                           toolkit::db::RowBatch{kLedgerTable, kLedgerColumns, ledger}};

  const Metrics& metrics = ServiceMetrics();
  const auto started = std::chrono::steady_clock::now();
  auto [sync, err] = conn.InsertRowsSyncLater(batches);
  if (!err && sync) {
    // With nothing waiting the writer waits for the sync itself: a lone request is spared the
    // hand-over to the syncer.
    if (!WorkWaiting()) {
      err = sync();
    } else {
      {
        toolkit::base::MutexLock guard(syncLock_);
        syncing_.push_back({std::move(group), std::move(sync), rows, started});
      }
      syncReady_.notify_one();
      return {};
    }
  }
  metrics.commitDuration.Observe(SecondsSince(started));
  if (!err) {
    metrics.rowsPerCommit.Observe(static_cast<double>(rows));
    MarkServed();
    completeAll({});
    return {};
  }
  if (err.Is(toolkit::db::ErrCodeData)) return err;
  if (err.Is(toolkit::db::ErrCodeCommitUnknown)) {
    const StoreOutcome settled = SettleLostCommit(conn, *witness, witnessRow, {}, err);
    if (settled.end == StoreOutcome::End::CannotServe) {
      Fail(group, settled);
    } else {
      completeAll(settled);
    }
    return {};
  }
  // The ledger may be what cannot serve (its table dropped): the next group with keys looks
  // their keys up first again.
  if (!keyed.empty()) ledgerRead_ = false;
  Fail(group, {StoreOutcome::End::CannotServe, 0, err});
  return {};
}

}  // namespace app
