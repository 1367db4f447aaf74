// CommitGroups: the writers of one datasource. Requests hand their rows over; a writer takes
// everything that waits (whole requests, up to maxRowsPerCommit rows, at least one request),
// stores it in one transaction with one commit, and then completes every request of the group.
// A writer never waits on purpose for more work: a lone request is committed at once.
//
// A commit that becomes durable only once its log is synced (SQLite) is not waited for by its
// writer while other requests wait: the group goes to the syncer thread, which completes it
// once the sync is done, and the writer stores the next group meanwhile. Every other group is
// completed by its writer.
// Outcomes, each request's done called once on a writer thread or the syncer:
// - the commit holds the group: every request Committed (refused 0);
// - a statement refused for a request's own values: the group is undone and its requests are
//   stored again one by one (StoreRequestAlone), so a bad request costs no other its rows;
// - the database cannot serve (connection, statement or commit failed): every request of the
//   group CannotServe, nothing of it kept; the next group tries again. A commit whose answer
//   was lost is settled from the data (SettleLostCommit) for the whole group; when not even
//   the data can tell yet (the commit may still happen), every request CannotServe with the
//   outcome unknown.
// - requests with an Idempotency-Key: their ledger rows (ledger.h) go in with the group's
//   rows. A key the ledger holds already (a resend) is answered from it, Replayed or
//   KeyReused, and costs the rest of its group nothing: the primary key refuses the group,
//   its keys are looked up, and the others stored again together. Until a look-up of keys has
//   succeeded, keys are looked up before their group is stored, so that a ledger that cannot
//   be read (a database made before it) costs only the requests with keys: CannotServe.
// - with a spool (Options::spool), a request the database cannot serve is kept there instead
//   and completed Spooled (or as the spool answers a key it holds); a request the spool cannot
//   take, and one forwarded from it, CannotServe. While the spool holds a key, a request with
//   it is answered from there (Replayed or KeyReused) before anything is stored: stored beside
//   it, it would take the ledger row that the spooled request is forwarded to. A request
//   whose rows a lost commit may hold is kept marked so, for the forwarder to look for them
//   first. Once the database could not serve, groups go to the spool without trying it, and
//   one group at a time tries it again, a quarter of a second after the last: an outage whose
//   every attempt waits for the time-out (a network cut) then holds one group that long, not
//   every request.
// A request of more rows than that is committed alone, row by row as StoreRequestAlone does.
// The rows of a group go out the fastest way the datasource's driver has (InsertRowsSyncLater):
// SQLite's one prepared single-row INSERT, PostgreSQL's COPY.
// Stop lets the writers store and the syncer complete everything handed over, then joins them;
// a request submitted after Stop gets CannotServe at once. A sync that fails completes its
// group CannotServe, the outcome unknown.
// Metrics: ingest_commit_rows, ingest_commit_duration_seconds,
// ingest_requests_waiting_for_writer.
// Thread safety: Submit from any thread; Stop from one thread, once serving has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/ingest_rows.h"
#include "toolkit/base/mutex.h"
#include "toolkit/db/dbconn.h"
#include "toolkit/db/sql.h"

namespace app {

class Spool;

class CommitGroups {
 public:
  using Done = std::function<void(const StoreOutcome& outcome)>;

  struct Options {
    std::string datasource;
    int writers = 1;
    std::size_t maxRowsPerCommit = 1000;
    Spool* spool = nullptr;  // outlives the groups
  };

  explicit CommitGroups(Options options);
  ~CommitGroups();
  CommitGroups(const CommitGroups&) = delete;
  CommitGroups& operator=(const CommitGroups&) = delete;

  void Submit(std::unique_ptr<IngestRequest> request, Done done) EXCLUDES(lock_);
  void Stop() EXCLUDES(lock_);

 private:
  struct Pending {
    std::unique_ptr<IngestRequest> request;
    Done done;
  };

  // A group whose commit waits for its sync.
  struct Syncing {
    std::vector<Pending> group;
    toolkit::db::CommitSync sync;
    std::size_t rows = 0;
    std::chrono::steady_clock::time_point started;
  };

  void Run();
  // The next group, or none once stopped with nothing left.
  std::vector<Pending> TakeGroup() EXCLUDES(lock_);
  bool WorkWaiting() EXCLUDES(lock_);
  void Store(std::vector<Pending>& group);
  // Stores group in one commit and completes it, or gives the refusal of a row or key
  // (ErrCodeData) and leaves it to the caller.
  toolkit::base::Error StoreGroup(toolkit::db::DBConn& conn, std::vector<Pending>& group);
  void RunSyncer() EXCLUDES(syncLock_);
  // Whether a group goes straight to the spool: the database could not serve, and another
  // group tries it again now or did within kProbeEvery. False makes the caller the one to try.
  bool BypassDatabase();
  // The database stored a group: after an outage, the spool's forwarder goes on at once.
  void MarkServed();
  // Completes the requests of group the database could not serve (failed): through the spool
  // when there is one. mayBeStored: a lost commit may hold their rows.
  void Fail(std::span<Pending> group, const StoreOutcome& failed, bool mayBeStored);
  void Fail(std::span<Pending> group, const StoreOutcome& failed);
  // Completes the requests of group whose Idempotency-Key waits in the spool, answered from it
  // as the ledger will once it is forwarded, and leaves the others in group.
  void SettleSpooledKeys(std::vector<Pending>& group);
  // Stores the request of pending in a transaction of its own and completes it.
  void CompleteAlone(toolkit::db::DBConn& conn, Pending& pending);

  const Options options_;
  static constexpr std::chrono::milliseconds kProbeEvery{250};

  std::atomic<bool> ledgerRead_{false};     // a look-up of keys has succeeded since the last failure
  std::atomic<bool> databaseDown_{false};   // with a spool: the last group was not served
  std::atomic<std::int64_t> nextProbe_{0};  // steady clock ticks: when the next group may try it
  std::atomic<bool> probing_{false};        // a group tries it now
  toolkit::base::Mutex lock_;
  std::condition_variable ready_;
  std::deque<Pending> waiting_ GUARDED_BY(lock_);
  bool stopping_ GUARDED_BY(lock_) = false;
  std::vector<std::thread> writers_;

  toolkit::base::Mutex syncLock_;
  std::condition_variable syncReady_;
  std::deque<Syncing> syncing_ GUARDED_BY(syncLock_);
  bool writersDone_ GUARDED_BY(syncLock_) = false;
  std::thread syncer_;
};

}  // namespace app
