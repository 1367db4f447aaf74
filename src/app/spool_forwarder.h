// SpoolForwarder: stores what waits in the spool (spool.h) into the database once it serves
// again, exactly once and in arrival order.
//
// A thread takes the oldest spooled requests, as many rows as the writers store in one round
// (windowRows), and hands them to the commit groups like any request: each is stored with
// its ledger row in one transaction (its own Idempotency-Key, or its batch id in the spool's
// scope), and only then removed from the spool. A request the ledger holds already (its
// removal was lost to a crash, or a resend was stored meanwhile) is removed without storing
// anything; so is one whose rows a lost commit stored, found by its first row. While requests
// wait, new ones go straight to the database beside them, so that the spool drains under
// full load: every round keeps the writers one group each of forwarded rows.
// A round the database cannot serve leaves its requests where they are and waits a second
// before the next, or until the commit groups find the database serving again (Spool::Wake);
// the log says so once, when forwarding starts to fail.
// Metrics: ingest_spool_forwarded_requests_total, ingest_spool_forwarded_rows_total,
// ingest_spool_dropped_total.
// Thread safety: construct and Stop from one thread; Stop before the commit groups stop.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

#include "app/commit_groups.h"
#include "app/spool.h"

namespace app {

class SpoolForwarder {
 public:
  SpoolForwarder(Spool& spool, CommitGroups& groups, std::string datasource, std::size_t windowRows);
  ~SpoolForwarder();
  SpoolForwarder(const SpoolForwarder&) = delete;
  SpoolForwarder& operator=(const SpoolForwarder&) = delete;

  // Lets the round under way end (its requests are answered by the writers), then joins.
  void Stop();

 private:
  void Run();
  // Forwards the oldest requests once; false when the database or the spool could not serve.
  bool ForwardOldest();

  Spool& spool_;
  CommitGroups& groups_;
  const std::string datasource_;
  const std::size_t windowRows_;
  bool failing_ = false;  // the last round failed: logged once
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace app
