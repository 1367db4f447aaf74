// The service's own metrics, registered in toolkit::metrics::DefaultRegistry() on the first call of
// ServiceMetrics(): what the HTTP server counts and what the ingestion handler counts.
//
//   ingest_http_requests_total{code}       replies by HTTP status ("200", "400", "401", "404",
//                                          "413", "415", "431", "500", "501", "503", "other")
//   ingest_http_request_duration_seconds   from a request read whole to its reply ready to send
//   ingest_http_requests_in_flight         requests read whole and not yet answered
//   ingest_http_bodies_refused_total       requests answered 503 before their body was read,
//                                          because the bodies held at once would pass the bound
//   ingest_http_connections_shed_total     connections closed to make room at the connection cap
//   ingest_bodies_unreadable_total         bodies answered {"code":400}: not JSON, or not decodable
//   ingest_readings_stored_total           rows stored (the handler adds after a commit)
//   ingest_groups_failed_total             groups not stored for reasons of their own
//   ingest_db_errors_total{kind}           "unavailable" (the database cannot serve the
//                                          request), "statement" (a group's statement failed)
//   ingest_commit_rows                     rows per commit of a writer's group
//   ingest_commit_duration_seconds         from a group's first statement to its commit's answer
//   ingest_requests_waiting_for_writer     requests handed to a writer and not yet in a group
// BindLoggerCounters and BindExecutorQueue add callback metrics for counts other components
// keep: ingest_log_records_accepted_total, ingest_log_records_dropped_total and
// ingest_executor_queued_tasks.
// Errors: a Bind* called twice throws std::invalid_argument (the name is taken).
// Thread safety: any thread; the counters are atomics.
#pragma once

#include <cstdint>
#include <functional>

#include "toolkit/metrics/metrics.h"

namespace project::metrics {

using toolkit::metrics::Counter;
using toolkit::metrics::CounterFamily;
using toolkit::metrics::Gauge;
using toolkit::metrics::Histogram;

struct Service {
  CounterFamily& requestsByCode;
  Histogram& requestDuration;
  Gauge& requestsInFlight;
  Counter& bodiesRefused;
  Counter& connectionsShed;
  Counter& bodiesUnreadable;
  Counter& readingsStored;
  Counter& groupsFailed;
  CounterFamily& dbErrors;
  Histogram& rowsPerCommit;
  Histogram& commitDuration;
  Gauge& requestsWaitingForWriter;

  // Label indexes of dbErrors.
  static constexpr std::size_t kDBUnavailable = 0;
  static constexpr std::size_t kDBStatement = 1;

  // requestsByCode's counter for an HTTP status.
  Counter& Requests(int status) const;
};

const Service& ServiceMetrics();

void BindLoggerCounters(std::function<std::uint64_t()> accepted, std::function<std::uint64_t()> dropped);
void BindExecutorQueue(std::function<std::int64_t()> queued);

}  // namespace project::metrics
