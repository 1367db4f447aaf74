#include "project/http/request_gate.h"

#include "toolkit/metrics/registry.h"

namespace project::http {
namespace {

void ServeMetrics(ResponseWriter& w) {
  w.Header().Set("Content-Type", toolkit::metrics::ContentType);
  w.Write(toolkit::metrics::DefaultRegistry().Text());
}

}  // namespace

void ServeRequest(const ServerOptions& options, const ServeMux& router, ResponseWriter& w, Request& r) {
  if (!options.MetricsPath.empty() && r.Path == options.MetricsPath) return ServeMetrics(w);
  router.ServeHTTP(w, r);
}

}  // namespace project::http
