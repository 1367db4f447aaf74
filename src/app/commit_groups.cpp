#include "app/commit_groups.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <tuple>
#include <utility>

#include "app/ledger.h"
#include "app/service_metrics.h"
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

// Completes the requests of group whose Idempotency-Key the ledger holds already, and those of
// keys it cannot be read for, and leaves the others in it. False when it cannot be read.
template <class Group>
bool SettleKnownKeys(toolkit::db::DBConn& conn, Group& group) {
  std::vector<const IdempotencyKey*> keys;
  for (const auto& pending : group) {
    if (pending.request->key) keys.push_back(&*pending.request->key);
  }
  if (keys.empty()) return true;
  auto [entries, err] = LookUpKeys(conn, keys);
  std::size_t k = 0;
  for (auto& pending : group) {
    if (!pending.request->key) continue;
    if (err) {
      std::exchange(pending.done, nullptr)({StoreOutcome::End::CannotServe, 0, err});
    } else if (const std::optional<LedgerEntry>& entry = entries[k]) {
      std::exchange(pending.done, nullptr)(SettledByLedger(*pending.request->key, *entry));
    }
    ++k;
  }
  std::erase_if(group, [](const auto& pending) { return !pending.done; });
  return !err;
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
        CompleteAll(next.group, {StoreOutcome::End::CannotServe, 0, err});
        continue;
      }
      metrics.rowsPerCommit.Observe(static_cast<double>(next.rows));
      CompleteAll(next.group, {});
    } catch (const std::exception& e) {
      toolkit::log::Errf("ingest: a commit group failed: %v", std::string(e.what()));
      CompleteAll(next.group, {StoreOutcome::End::CannotServe, 0, Error(e.what())});
    }
  }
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

void CommitGroups::Store(std::vector<Pending>& group) {
  auto completeAll = [&group](const StoreOutcome& outcome) { CompleteAll(group, outcome); };
  project::db::DAOHelper dao = project::db::NewDAOHelper(options_.datasource);
  if (Error err = dao.PrepareDBConn()) return completeAll({StoreOutcome::End::CannotServe, 0, err});

  // Until the ledger has been read once, keys are looked up before their group is stored, so
  // that a database made before the ledger costs only the requests with keys. From then on
  // keys go in with their rows, and the ledger's primary key refuses a key stored before (a
  // resend); only such a group is looked up, and stored again without the requests the
  // ledger answers.
  bool lookedUp = false;
  if (!ledgerRead_ && HasKeys(group)) {
    lookedUp = true;
    ledgerRead_ = SettleKnownKeys(*dao.Conn, group);
  }
  for (;;) {
    const Error refused = StoreGroup(*dao.Conn, group);
    if (!refused) return;
    if (lookedUp || !HasKeys(group)) break;
    lookedUp = true;
    const std::size_t before = group.size();
    ledgerRead_ = SettleKnownKeys(*dao.Conn, group);
    if (group.size() == before) break;
  }
  // A row was refused for its own values, or a key was stored meanwhile by another instance:
  // each request again on its own, so that only the request it belongs to loses it.
  for (Pending& pending : group) {
    const StoreOutcome outcome = StoreRequestAlone(*dao.Conn, *pending.request);
    std::exchange(pending.done, nullptr)(outcome);
  }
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
    completeAll(StoreRequestAlone(conn, *group.front().request));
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
    completeAll({});
    return {};
  }
  if (err.Is(toolkit::db::ErrCodeData)) return err;
  if (err.Is(toolkit::db::ErrCodeCommitUnknown)) {
    completeAll(SettleLostCommit(conn, *witness, witnessRow, {}, err));
    return {};
  }
  // The ledger may be what cannot serve (its table dropped): the next group with keys looks
  // their keys up first again.
  if (!keyed.empty()) ledgerRead_ = false;
  completeAll({StoreOutcome::End::CannotServe, 0, err});
  return {};
}

}  // namespace app
