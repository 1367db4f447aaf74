/*
 * Registers the service's metrics in the default registry and hands out one shared set of
 * references to them. The first ServiceMetrics call builds the set, and callers then update the
 * metrics through it. Values kept elsewhere are registered as callbacks instead: the logger's
 * counts, the executor's queue and the age of the oldest spooled request. That age is worked out
 * from oldestSpooled, a time that is written through the same set.
 */
#include "app/service_metrics.h"

#include <algorithm>
#include <chrono>

#include "toolkit/metrics/registry.h"

namespace app {

using toolkit::metrics::DefaultRegistry;
using toolkit::metrics::Registry;

namespace {

// Holds a time rather than an age, so the gauge keeps growing without further updates while a
// request waits. It has static storage because Metrics keeps a reference to it.
std::atomic<std::int64_t> oldestSpooled{0};

double SpoolOldestAge() {
  const std::int64_t oldest = oldestSpooled.load();
  // Zero marks an empty spool; without this test the age would come out as the whole time since
  // 1970.
  if (oldest == 0) return 0;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The system clock can be set back, so a negative age is raised to 0: with oldest 1000, a clock
  // at 1090 gives 90 and one at 990 gives 0, not -10.
  return static_cast<double>(std::max<std::int64_t>(0, now.count() - oldest));
}

Metrics MakeMetrics() {
  Registry& registry = DefaultRegistry();
  registry.AddGaugeFunc("ingest_spool_oldest_age_seconds",
                        "Seconds the oldest request in the spool has waited; 0 when it is empty.", SpoolOldestAge);
  // The initialisers are matched to the fields of Metrics by position. Two counters swapped here
  // would still compile and count under each other's names, so a new metric goes at the same place
  // in both lists. The label values of ingest_db_errors_total follow the same rule: "unavailable"
  // is index 0, kDBUnavailable, and "statement" is index 1, kDBStatement.
  return Metrics{
      registry.AddCounter("ingest_bodies_unreadable_total",
                          "Request bodies that were not JSON or could not be decoded."),
      registry.AddCounter("ingest_readings_stored_total", "Readings stored in the database."),
      registry.AddCounter("ingest_groups_failed_total", "Reading groups not stored for reasons of their own."),
      registry.AddCounterFamily("ingest_db_errors_total", "Database errors by kind.", "kind",
                                {"unavailable", "statement"}),
      registry.AddHistogram("ingest_commit_rows", "Rows per commit of a writer's group of requests.",
                            {1, 10, 50, 100, 250, 500, 1000, 2500, 5000, 10000}),
      registry.AddHistogram("ingest_commit_duration_seconds",
                            "Time from a group's first statement to the answer to its commit.",
                            {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}),
      registry.AddGauge("ingest_requests_waiting_for_writer",
                        "Requests handed to a database writer and not yet taken into a group."),
      registry.AddCounter("ingest_idempotent_replays_total",
                          "Requests whose Idempotency-Key was stored with the same body: answered "
                          "with the first reply, nothing stored again."),
      registry.AddCounter("ingest_idempotency_conflicts_total",
                          "Requests answered 409: a request with their Idempotency-Key was being stored."),
      registry.AddCounter("ingest_idempotency_mismatches_total",
                          "Requests answered 422: their Idempotency-Key was stored with another body."),
      registry.AddCounter("ingest_idempotency_keys_swept_total",
                          "Idempotency ledger rows deleted once older than the idempotency window."),
      registry.AddGauge("ingest_spool_requests", "Requests waiting in the spool for the database."),
      registry.AddGauge("ingest_spool_rows", "Rows waiting in the spool for the database."),
      registry.AddGauge("ingest_spool_bytes", "Bytes the requests waiting in the spool count against its bound."),
      oldestSpooled,
      registry.AddCounter("ingest_spooled_requests_total",
                          "Requests kept in the spool while the database could not serve."),
      registry.AddCounter("ingest_spooled_rows_total", "Rows kept in the spool while the database could not serve."),
      registry.AddCounter("ingest_spool_forwarded_requests_total", "Spooled requests stored in the database."),
      registry.AddCounter("ingest_spool_forwarded_rows_total", "Spooled rows stored in the database."),
      registry.AddCounter("ingest_spool_dropped_total",
                          "Spooled requests the idempotency ledger held already: removed without storing them."),
      registry.AddCounter("ingest_spool_refused_total",
                          "Requests answered 503 because the spool was full or could not be written."),
  };
}

}  // namespace

const Metrics& ServiceMetrics() {
  // Initialised once even when several threads make the first call together; a second MakeMetrics
  // would try to register names that are already taken.
  static const Metrics metrics = MakeMetrics();
  return metrics;
}

// The registry keeps both callbacks, so whatever they capture must stay valid for as long as the
// registry may call them.
void BindLoggerCounters(std::function<std::uint64_t()> accepted, std::function<std::uint64_t()> dropped) {
  Registry& registry = DefaultRegistry();
  registry.AddCounterFunc("ingest_log_records_accepted_total", "Log records taken into the logger's cache.",
                          [read = std::move(accepted)] { return static_cast<double>(read()); });
  registry.AddCounterFunc("ingest_log_records_dropped_total", "Log records dropped because the cache was full.",
                          [read = std::move(dropped)] { return static_cast<double>(read()); });
}

// A gauge, since the queue shrinks as well as grows, unlike the logger's running totals. The
// callback has to cope with an executor that does not exist yet: the one main.cpp passes gives 0
// until it is made.
void BindExecutorQueue(std::function<std::int64_t()> queued) {
  DefaultRegistry().AddGaugeFunc("ingest_executor_queued_tasks", "Tasks queued in the default executor.",
                                 [read = std::move(queued)] { return static_cast<double>(read()); });
}

}  // namespace app
