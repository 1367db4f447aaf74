#include "project/http/server/server_metrics.h"

#include <gtest/gtest.h>

#include "toolkit/metrics/prometheus_text.h"
#include "toolkit/metrics/registry.h"

namespace project::http {
namespace {

using toolkit::metrics::DefaultRegistry;

TEST(ServerMetricsTest, StatusesOutsideTheLabelSetCountAsOther) {
  const HttpMetrics& metrics = ServerMetrics();
  metrics.Requests(503).Add();
  metrics.Requests(418).Add();
  test::PromPage page;
  ASSERT_EQ(test::ParseProm(DefaultRegistry().Text(), page), "");
  EXPECT_EQ(page.Value("ingest_http_requests_total", {{"code", "503"}}), 1);
  EXPECT_EQ(page.Value("ingest_http_requests_total", {{"code", "other"}}), 1);
  EXPECT_EQ(page.types["ingest_http_request_duration_seconds"], "histogram");
}

}  // namespace
}  // namespace project::http
