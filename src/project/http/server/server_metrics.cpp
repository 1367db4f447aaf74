/*
 * Sets up the HTTP server's metrics in the default registry on first use and picks the reply
 * counter for a status by its position in one shared list of codes.
 */
#include "project/http/server/server_metrics.h"

#include <string>
#include <vector>

#include "toolkit/metrics/registry.h"

namespace project::http {

namespace {

// The order counts: a code's position here is also the position of its label and the index of its
// counter.
constexpr int kCodes[] = {200, 400, 401, 404, 413, 415, 431, 500, 501, 503};
constexpr std::size_t kOtherCode = std::size(kCodes);

HttpMetrics MakeMetrics() {
  toolkit::metrics::Registry& registry = toolkit::metrics::DefaultRegistry();
  std::vector<std::string> codes;
  for (int code : kCodes) codes.push_back(std::to_string(code));
  // Must stay last, so that its position equals kOtherCode.
  codes.emplace_back("other");
  return HttpMetrics{
      registry.AddCounterFamily("ingest_http_requests_total", "HTTP replies by status code.", "code", codes),
      registry.AddHistogram("ingest_http_request_duration_seconds",
                            "Time from a request read whole to its reply ready to send.",
                            {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}),
      registry.AddGauge("ingest_http_requests_in_flight", "Requests read and not yet answered."),
      registry.AddCounter(
          "ingest_http_bodies_refused_total",
          "Requests answered 503 before their body was read: the bodies held at once were at their bound."),
      registry.AddCounter("ingest_http_connections_shed_total",
                          "Connections closed to make room for new ones at the connection cap."),
  };
}

}  // namespace

// Searches kCodes in order: 404 stops at index 3, while an unlisted 302 runs on to 10, the "other"
// counter.
toolkit::metrics::Counter& HttpMetrics::Requests(int status) const {
  std::size_t index = 0;
  while (index < kOtherCode && kCodes[index] != status) ++index;
  return requestsByCode.At(index);
}

const HttpMetrics& ServerMetrics() {
  // Initialised once even when several threads make the first call together, so the metrics are
  // not registered twice.
  static const HttpMetrics metrics = MakeMetrics();
  return metrics;
}

}  // namespace project::http
