/*
 * Moves spooled requests into the database on one background thread. Run waits for requests and
 * calls ForwardOldest, which probes for rows a lost commit may have stored, submits the other
 * requests to the commit groups, waits for all their answers, then removes the settled ones from
 * the spool. Writers answer through a shared Round under its lock. Stop must precede the stop of
 * the commit groups, because a round under way waits for their answers.
 */
#include "app/spool_forwarder.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "app/service_metrics.h"
#include "project/db/dao_helper.h"
#include "toolkit/log/logger.h"

namespace app {

using toolkit::base::Error;

namespace {

constexpr std::chrono::seconds kRetryAfter{1};

// The outcomes of one round's requests, filled in by the writers.
struct Round {
  explicit Round(std::size_t size) : outcomes(size) {}
  toolkit::base::Mutex lock;
  std::condition_variable done;
  std::vector<StoreOutcome> outcomes GUARDED_BY(lock);
  std::size_t answered GUARDED_BY(lock) = 0;
};

// Whether a lost commit may have stored the request's rows and only they can tell: its own
// scope, so no ledger row was written with them.
bool NeedsProbe(const IngestRequest& request) {
  return request.mayBeStored && request.key->scope == kSpoolScope && FirstRow(request) != nullptr;
}

// Whether the lost commit stored the rows of request (NeedsProbe).
std::pair<bool, Error> StoredBefore(toolkit::db::DBConn& conn, const IngestRequest& request) {
  auto [probe, args] = StoredRowProbe(request, *FirstRow(request));
  auto [rows, err] = conn.Query(probe, args);
  return {!err && !rows.empty(), err};
}

}  // namespace

SpoolForwarder::SpoolForwarder(Spool& spool, CommitGroups& groups, std::string datasource, std::size_t windowRows)
    : spool_(spool), groups_(groups), datasource_(std::move(datasource)), windowRows_(windowRows) {
  // Started in the body, once every member is initialised, because Run uses them at once.
  thread_ = std::thread([this] { Run(); });
}

SpoolForwarder::~SpoolForwarder() { Stop(); }

void SpoolForwarder::Stop() {
  // Set before the wake, so that the woken thread sees it. A second call finds nothing to join, so
  // the destructor may follow an explicit Stop.
  stopping_ = true;
  spool_.Wake();
  if (thread_.joinable()) thread_.join();
}

void SpoolForwarder::Run() {
  while (!stopping_) {
    spool_.AwaitRequests();
    if (stopping_) return;
    bool forwarded = false;
    try {
      forwarded = ForwardOldest();
    } catch (const std::exception& e) {
      toolkit::log::Errf("spool: forwarding failed: %v", std::string(e.what()));
    }
    // An exception leaves forwarded false, so it too is followed by this wait instead of an
    // immediate retry.
    if (!forwarded) spool_.AwaitWake(kRetryAfter);
  }
}

bool SpoolForwarder::ForwardOldest() {
  auto fail = [this](const Error& err) {
    if (!failing_) toolkit::log::WarnTypef(kLogTypeDB, "spool: forwarding waits: %s", err.Message());
    failing_ = true;
    return false;
  };
  auto [requests, err] = spool_.Oldest(windowRows_);
  if (err) return fail(err);
  if (requests.empty()) return true;

  const Metrics& metrics = ServiceMetrics();
  std::vector<SpoolPlace> gone;
  std::vector<SpoolPlace> places;
  // A connection is opened only when some request needs the probe; dao ends with this block,
  // closing it before the wait for the writers.
  if (std::ranges::any_of(requests, [](const auto& request) { return NeedsProbe(*request); })) {
    project::db::DAOHelper dao = project::db::NewDAOHelper(datasource_);
    if (Error connErr = dao.PrepareDBConn()) return fail(connErr);
    for (auto& request : requests) {
      if (!NeedsProbe(*request)) continue;
      auto [stored, probeErr] = StoredBefore(*dao.Conn, *request);
      if (probeErr) return fail(probeErr);
      if (stored) {
        gone.push_back(PlaceOf(*request));
        request.reset();
      }
    }
  }
  // Removes the slots reset above, so that index i means the same request in places and outcomes.
  std::erase(requests, nullptr);

  // Shared with the callbacks, so that it outlives this call if an exception ends it early. With
  // no requests left, 0 answered equals 0 outcomes and the wait ends at once.
  auto round = std::make_shared<Round>(requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // Taken before the move below gives the request away.
    places.push_back(PlaceOf(*requests[i]));
    groups_.Submit(std::move(requests[i]), [round, i](const StoreOutcome& outcome) {
      toolkit::base::MutexLock guard(round->lock);
      round->outcomes[i] = outcome;
      if (++round->answered == round->outcomes.size()) round->done.notify_all();
    });
  }
  std::vector<StoreOutcome> outcomes;
  {
    toolkit::base::MutexLock guard(round->lock);
    guard.Wait(round->done, [&round]() REQUIRES(round->lock) { return round->answered == round->outcomes.size(); });
    outcomes = std::move(round->outcomes);
  }

  Error unserved;
  std::uint64_t forwarded = 0;
  std::uint64_t forwardedRows = 0;
  std::uint64_t dropped = gone.size();
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const StoreOutcome& outcome = outcomes[i];
    switch (outcome.end) {
      case StoreOutcome::End::CannotServe:
        // The continue skips the push into gone: this request stays spooled while the round's
        // settled ones are removed.
        unserved = outcome.err;
        continue;
      case StoreOutcome::End::Spooled:  // never: a forwarded request is not spooled again
        continue;
      case StoreOutcome::End::Committed:
        ++forwarded;
        forwardedRows += static_cast<std::uint64_t>(places[i].rows - outcome.refused);
        // Added before the removal, since the rows are committed even if that fails; 10 rows with
        // 3 refused add 7.
        metrics.readingsStored.Add(static_cast<std::uint64_t>(places[i].rows - outcome.refused));
        break;
      case StoreOutcome::End::KeyReused:
        toolkit::log::WarnTypef(kLogTypeDB,
                                "spool: a spooled request's Idempotency-Key was stored meanwhile with another "
                                "body; the spooled readings are dropped");
        [[fallthrough]];
      case StoreOutcome::End::Replayed:
        ++dropped;
        break;
    }
    gone.push_back(places[i]);
  }
  // Counted once they are out of the spool: a removal that failed forwards them again, and
  // then the ledger drops them.
  if (Error removeErr = spool_.Remove(gone)) return fail(removeErr);
  metrics.spoolForwardedRequests.Add(forwarded);
  metrics.spoolForwardedRows.Add(forwardedRows);
  metrics.spoolDropped.Add(dropped);
  // Checked last, so that the settled requests are already removed and counted when false makes
  // Run wait.
  if (unserved) return fail(unserved);
  if (failing_) toolkit::log::WarnTypef(kLogTypeDB, "spool: forwarding to datasource %s goes on", datasource_);
  failing_ = false;
  return true;
}

}  // namespace app
