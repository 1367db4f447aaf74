// The service's own metrics, registered in toolkit::metrics::DefaultRegistry() on the first
// call of ServiceMetrics(), which the service makes at start so that the page shows them from
// its first scrape; the HTTP server counts its own (project/http/server/server_metrics.h).
//
//   ingest_bodies_unreadable_total         bodies answered {"code":400}: not JSON, or not decodable
//   ingest_readings_stored_total           rows stored (the handler adds after a commit)
//   ingest_groups_failed_total             groups not stored for reasons of their own
//   ingest_db_errors_total{kind}           "unavailable" (the database cannot serve the
//                                          request), "statement" (a group's statement failed)
//   ingest_commit_rows                     rows per commit of a writer's group
//   ingest_commit_duration_seconds         from a group's first statement to its commit's answer
//   ingest_requests_waiting_for_writer     requests handed to a writer and not yet in a group
//   ingest_idempotent_replays_total        resends answered with their key's first reply
//   ingest_idempotency_conflicts_total     requests answered 409: their key was in flight
//   ingest_idempotency_mismatches_total    requests answered 422: their key came with another body
//   ingest_idempotency_keys_swept_total    ledger rows deleted past the idempotency window
//   ingest_spool_requests, _rows, _bytes   what waits in the spool (spool.h)
//   ingest_spool_oldest_age_seconds        how long the oldest request has waited there; 0 when empty
//   ingest_spooled_requests_total, ingest_spooled_rows_total
//                                          requests and rows put into the spool
//   ingest_spool_forwarded_requests_total, ingest_spool_forwarded_rows_total
//                                          spooled requests and rows stored in the database
//   ingest_spool_dropped_total             spooled requests the ledger held already: removed unstored
//   ingest_spool_refused_total             requests answered 503: the spool was full or unwritable
// BindLoggerCounters and BindExecutorQueue add callback metrics for counts the logger and the
// default executor keep: ingest_log_records_accepted_total, ingest_log_records_dropped_total
// and ingest_executor_queued_tasks.
// Errors: a Bind* called twice throws std::invalid_argument (the name is taken).
// Thread safety: any thread; the counters are atomics.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "toolkit/metrics/metrics.h"

namespace app {

struct Metrics {
  toolkit::metrics::Counter& bodiesUnreadable;
  toolkit::metrics::Counter& readingsStored;
  toolkit::metrics::Counter& groupsFailed;
  toolkit::metrics::CounterFamily& dbErrors;
  toolkit::metrics::Histogram& rowsPerCommit;
  toolkit::metrics::Histogram& commitDuration;
  toolkit::metrics::Gauge& requestsWaitingForWriter;
  toolkit::metrics::Counter& idempotentReplays;
  toolkit::metrics::Counter& idempotencyConflicts;
  toolkit::metrics::Counter& idempotencyMismatches;
  toolkit::metrics::Counter& idempotencyKeysSwept;
  toolkit::metrics::Gauge& spoolRequests;
  toolkit::metrics::Gauge& spoolRows;
  toolkit::metrics::Gauge& spoolBytes;
  std::atomic<std::int64_t>& spoolOldestSpooled;  // seconds since 1970; 0 when empty
  toolkit::metrics::Counter& spooledRequests;
  toolkit::metrics::Counter& spooledRows;
  toolkit::metrics::Counter& spoolForwardedRequests;
  toolkit::metrics::Counter& spoolForwardedRows;
  toolkit::metrics::Counter& spoolDropped;
  toolkit::metrics::Counter& spoolRefused;

  // Label indexes of dbErrors.
  static constexpr std::size_t kDBUnavailable = 0;
  static constexpr std::size_t kDBStatement = 1;
};

const Metrics& ServiceMetrics();

void BindLoggerCounters(std::function<std::uint64_t()> accepted, std::function<std::uint64_t()> dropped);
void BindExecutorQueue(std::function<std::int64_t()> queued);

}  // namespace app
