#include "app/commit_groups.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "app/service_metrics.h"
#include "project/db/dao_helper.h"
#include "toolkit/db/sql.h"
#include "toolkit/log/logger.h"

namespace app {

using toolkit::base::Any;
using toolkit::base::Error;

CommitGroups::CommitGroups(Options options) : options_(std::move(options)) {
  for (int i = 0; i < std::max(1, options_.writers); ++i) writers_.emplace_back([this] { Run(); });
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
      for (Pending& pending : group) {
        if (pending.done) pending.done({StoreOutcome::End::CannotServe, 0, Error(e.what())});
      }
    }
  }
}

void CommitGroups::Store(std::vector<Pending>& group) const {
  // Each request's done runs once; the pending entry forgets it then.
  auto completeAll = [&group](const StoreOutcome& outcome) {
    for (Pending& pending : group) std::exchange(pending.done, nullptr)(outcome);
  };
  project::db::DAOHelper dao = project::db::NewDAOHelper(options_.datasource);
  if (Error err = dao.PrepareDBConn()) return completeAll({StoreOutcome::End::CannotServe, 0, err});

  std::size_t rows = 0;
  for (const Pending& pending : group) rows += pending.request->rows;
  if (rows == 0) return completeAll({});
  // Only a request alone in its group is larger than a group. It is stored row by row: its
  // statements' arguments held at once could take many times its body's size in memory.
  if (rows > options_.maxRowsPerCommit) return completeAll(StoreRequestAlone(*dao.Conn, *group.front().request));

  std::vector<Any> args;
  args.reserve(rows * kColumnCount);
  const Reading* firstRow = nullptr;
  for (const Pending& pending : group) {
    AppendRowArgs(args, *pending.request);
    if (firstRow == nullptr) firstRow = FirstRow(*pending.request);
  }

  const Metrics& metrics = ServiceMetrics();
  const auto started = std::chrono::steady_clock::now();
  const Error err = dao.Conn->InsertRows({kDeviceTable, kDeviceColumns, args});
  metrics.commitDuration.Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  if (!err) {
    metrics.rowsPerCommit.Observe(static_cast<double>(rows));
    return completeAll({});
  }
  if (err.Is(toolkit::db::ErrCodeCommitUnknown)) {
    return completeAll(SettleLostCommit(*dao.Conn, *firstRow, {}, err));
  }
  if (!err.Is(toolkit::db::ErrCodeData)) return completeAll({StoreOutcome::End::CannotServe, 0, err});
  // A row was refused for its own values: each request again on its own, so that only the
  // request it belongs to loses it.
  for (Pending& pending : group) {
    const StoreOutcome outcome = StoreRequestAlone(*dao.Conn, *pending.request);
    std::exchange(pending.done, nullptr)(outcome);
  }
}

}  // namespace app
