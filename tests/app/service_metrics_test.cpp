/*
 * Adds to two ingestion counts, renders the default registry as Prometheus text and parses it
 * back, checking those values and the kinds of four metrics.
 */
#include "app/service_metrics.h"

#include <gtest/gtest.h>

#include "toolkit/metrics/prometheus_text.h"
#include "toolkit/metrics/registry.h"

namespace app {
namespace {

TEST(ServiceMetricsTest, TheIngestionCountsAreOnThePageWithTheirKinds) {
  const Metrics& metrics = ServiceMetrics();
  metrics.readingsStored.Add(3);
  metrics.dbErrors.At(Metrics::kDBUnavailable).Add();
  test::PromPage page;
  ASSERT_EQ(test::ParseProm(toolkit::metrics::DefaultRegistry().Text(), page), "");
  EXPECT_EQ(page.types["ingest_readings_stored_total"], "counter");
  // The exact 3 and 1 hold only while nothing else in this process has added to these counts.
  EXPECT_EQ(page.Value("ingest_readings_stored_total"), 3);
  EXPECT_EQ(page.types["ingest_db_errors_total"], "counter");
  EXPECT_EQ(page.Value("ingest_db_errors_total", {{"kind", "unavailable"}}), 1);
  EXPECT_EQ(page.types["ingest_commit_duration_seconds"], "histogram");
  EXPECT_EQ(page.types["ingest_requests_waiting_for_writer"], "gauge");
}

}  // namespace
}  // namespace app
