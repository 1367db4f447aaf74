#include "project/http/request_gate.h"

#include "project/http/health.h"
#include "toolkit/metrics/registry.h"

namespace project::http {
namespace {

void ServeMetrics(ResponseWriter& w) {
  w.Header().Set("Content-Type", toolkit::metrics::ContentType);
  w.Write(toolkit::metrics::DefaultRegistry().Text());
}

void ServeHealth(bool stopping, ResponseWriter& w) {
  const bool healthy = !stopping && Healthy();
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(healthy ? 200 : 503);
  w.Write(healthy ? R"({"code":0})" : R"({"code":503})");
}

}  // namespace

void ServeRequest(const ServerOptions& options, const ServeMux& router, bool stopping, ResponseWriter& w, Request& r) {
  if (!options.HealthPath.empty() && r.Path == options.HealthPath) return ServeHealth(stopping, w);
  if (!options.MetricsPath.empty() && r.Path == options.MetricsPath) return ServeMetrics(w);
  router.ServeHTTP(w, r);
}

}  // namespace project::http
