/*
 * Checks through the default registry's text page that status 503 keeps its own label while 418
 * counts as "other".
 */
#include "project/metrics/service_metrics.h"

#include <gtest/gtest.h>

#include "toolkit/metrics/prometheus_text.h"
#include "toolkit/metrics/registry.h"

namespace project::metrics {
namespace {

using toolkit::metrics::DefaultRegistry;

TEST(ServiceMetricsTest, StatusesOutsideTheLabelSetCountAsOther) {
  const Service& service = ServiceMetrics();
  service.Requests(503).Add();
  service.Requests(418).Add();
  test::PromPage page;
  ASSERT_EQ(test::ParseProm(DefaultRegistry().Text(), page), "");
  // Exactly 1 holds only while nothing else in this process counts a 503, as the registry is
  // shared.
  EXPECT_EQ(page.Value("ingest_http_requests_total", {{"code", "503"}}), 1);
  EXPECT_EQ(page.Value("ingest_http_requests_total", {{"code", "other"}}), 1);
  EXPECT_EQ(page.types["ingest_http_request_duration_seconds"], "histogram");
}

}  // namespace
}  // namespace project::metrics
