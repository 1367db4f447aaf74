#include "project/http/request_gate.h"

#include <algorithm>
#include <cctype>

#include "project/http/auth.h"
#include "project/http/gunzip.h"
#include "project/http/health.h"
#include "toolkit/metrics/registry.h"

namespace project::http {
namespace {

void ServeMetrics(ResponseWriter& w) {
  w.Header().Set("Content-Type", toolkit::metrics::ContentType);
  w.Write(toolkit::metrics::DefaultRegistry().Text());
}

void ServeHealth(bool stopping, ResponseWriter& w) {
  // While stopping, the short circuit answers 503 without calling Healthy().
  const bool healthy = !stopping && Healthy();
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(healthy ? 200 : 503);
  w.Write(healthy ? R"({"code":0})" : R"({"code":503})");
}

bool NeedsToken(const ServerOptions& options, const std::string& path) {
  // An empty AuthToken turns the check off for every path, those in AuthPaths included.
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

void Refuse(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  // Has to come before Write, which would fix the status at 200.
  w.WriteHeader(status);
  w.Write(text);
}

bool IsGzip(const Request& r) {
  std::string coding = r.Headers.Get("Content-Encoding");
  std::transform(coding.begin(), coding.end(), coding.begin(), [](unsigned char c) { return std::tolower(c); });
  return coding == "gzip" || coding == "x-gzip";
}

// Inflates the body in place; false when the reply is made already.
bool InflateBody(const ServerOptions& options, ResponseWriter& w, Request& r) {
  // A separate buffer, so that r.Body is replaced only once the whole body has been inflated.
  std::string inflated;
  switch (Gunzip(r.Body, options.MaxBodySize, inflated)) {
    case GunzipResult::kOk:
      r.Body = std::move(inflated);
      // The body is no longer coded, so the field would mislead the handler.
      r.Headers.Del("Content-Encoding");
      return true;
    case GunzipResult::kTooLarge:
      Refuse(w, 413, "413 Request Entity Too Large");
      return false;
    case GunzipResult::kCorrupt:
      Refuse(w, 400, "400 Bad Request: corrupt gzip body");
      return false;
  }
  return false;
}

}  // namespace

void ServeRequest(const ServerOptions& options, const ServeMux& router, bool stopping, ResponseWriter& w, Request& r) {
  if (!options.HealthPath.empty() && r.Path == options.HealthPath) return ServeHealth(stopping, w);
  if (NeedsToken(options, r.Path) && !BearerTokenMatches(r.Headers, options.AuthToken)) return RefuseUnauthorized(w);
  if (!options.MetricsPath.empty() && r.Path == options.MetricsPath) return ServeMetrics(w);
  if (options.AcceptGzip && IsGzip(r) && !InflateBody(options, w, r)) return;
  router.ServeHTTP(w, r);
}

}  // namespace project::http
