#include "project/http/request_gate.h"

#include <algorithm>

#include "project/http/auth.h"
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

bool NeedsToken(const ServerOptions& options, const std::string& path) {
  if (options.AuthToken.empty()) return false;
  if (!options.MetricsPath.empty() && path == options.MetricsPath) return true;
  return std::find(options.AuthPaths.begin(), options.AuthPaths.end(), path) != options.AuthPaths.end();
}

void RefuseUnauthorized(ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("WWW-Authenticate", "Bearer");
  w.WriteHeader(401);
  w.Write(R"({"code":401})");
}

}  // namespace

void ServeRequest(const ServerOptions& options, const ServeMux& router, bool stopping, ResponseWriter& w, Request& r) {
  if (!options.HealthPath.empty() && r.Path == options.HealthPath) return ServeHealth(stopping, w);
  if (NeedsToken(options, r.Path) && !BearerTokenMatches(r.Headers, options.AuthToken)) return RefuseUnauthorized(w);
  if (!options.MetricsPath.empty() && r.Path == options.MetricsPath) return ServeMetrics(w);
  router.ServeHTTP(w, r);
}

}  // namespace project::http
