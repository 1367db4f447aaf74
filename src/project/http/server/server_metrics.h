// The HTTP server's own metrics, registered in toolkit::metrics::DefaultRegistry() on the
// first call of ServerMetrics(); the service counts what it does with the requests itself.
//
//   ingest_http_requests_total{code}       replies by HTTP status ("200", "400", "401", "404",
//                                          "413", "415", "431", "500", "501", "503", "other")
//   ingest_http_request_duration_seconds   from a request read whole to its reply ready to send
//   ingest_http_requests_in_flight         requests read whole and not yet answered
//   ingest_http_bodies_refused_total       requests answered 503 before their body was read,
//                                          because the bodies held at once would pass the bound
//   ingest_http_connections_shed_total     connections closed to make room at the connection cap
// Thread safety: any thread; the counters are atomics.
#pragma once

#include "toolkit/metrics/metrics.h"

namespace project::http {

struct HttpMetrics {
  toolkit::metrics::CounterFamily& requestsByCode;
  toolkit::metrics::Histogram& requestDuration;
  toolkit::metrics::Gauge& requestsInFlight;
  toolkit::metrics::Counter& bodiesRefused;
  toolkit::metrics::Counter& connectionsShed;

  // requestsByCode's counter for an HTTP status.
  toolkit::metrics::Counter& Requests(int status) const;
};

const HttpMetrics& ServerMetrics();

}  // namespace project::http
