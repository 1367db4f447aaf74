/*
 * Renders the default registry's text before and after counting one 503 and one 418, and compares
 * the two pages, so the test holds whatever was counted earlier.
 */
#include "project/http/server/server_metrics.h"

#include <gtest/gtest.h>

#include "toolkit/metrics/prometheus_text.h"
#include "toolkit/metrics/registry.h"

namespace project::http {
namespace {

using toolkit::metrics::DefaultRegistry;

// Other tests of this binary count replies too: what matters is what these two calls add.
TEST(ServerMetricsTest, StatusesOutsideTheLabelSetCountAsOther) {
  const HttpMetrics& metrics = ServerMetrics();
  test::PromPage before;
  ASSERT_EQ(test::ParseProm(DefaultRegistry().Text(), before), "");
  metrics.Requests(503).Add();
  metrics.Requests(418).Add();
  test::PromPage after;
  ASSERT_EQ(test::ParseProm(DefaultRegistry().Text(), after), "");
  EXPECT_EQ(*after.Value("ingest_http_requests_total", {{"code", "503"}}) -
                *before.Value("ingest_http_requests_total", {{"code", "503"}}),
            1);
  // 418 has no label of its own, so its count goes to "other": from 7 to 8, say, while the 503
  // above adds nothing here.
  EXPECT_EQ(*after.Value("ingest_http_requests_total", {{"code", "other"}}) -
                *before.Value("ingest_http_requests_total", {{"code", "other"}}),
            1);
  EXPECT_EQ(after.types["ingest_http_request_duration_seconds"], "histogram");
}

}  // namespace
}  // namespace project::http
