/*
 * Answers a request ahead of its handler or lets it through. PassGates tries each gate in turn; a
 * false return means the reply is already in w, so the caller must not write another. A gzip body
 * is replaced in the request itself, so the handler reads plain bytes. ServeRequest chains the
 * gates to a handler. Nothing is kept between calls: all state comes in through the arguments.
 */
#include "project/http/server/gates.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>

#include "project/http/auth.h"
#include "project/http/gunzip.h"
#include "project/http/health.h"
#include "toolkit/base/text.h"
#include "toolkit/metrics/registry.h"

namespace project::http {
namespace {

void ServeMetrics(ResponseWriter& w) {
  w.Header().Set("Content-Type", toolkit::metrics::ContentType);
  w.Write(toolkit::metrics::DefaultRegistry().Text());
}

void ServeHealth(bool stopping, ResponseWriter& w) {
  // While stopping, Healthy() is not even called, so a possibly slow check is skipped;
  // HealthDetail() below still runs.
  const bool healthy = !stopping && Healthy();
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(healthy ? 200 : 503);
  const std::string detail = HealthDetail();
  // The detail must be bare JSON members without braces or a leading comma: "db":1 on a healthy
  // server gives {"code":0,"db":1}, an empty one {"code":0}.
  w.Write(std::string(healthy ? R"({"code":0)" : R"({"code":503)") + (detail.empty() ? "" : "," + detail) + "}");
}

bool NeedsToken(const ServerOptions& options, const std::string& path) {
  if (options.AuthToken.empty()) return false;
  // With a token set, the metrics page is guarded even when AuthPaths does not list it.
  if (!options.MetricsPath.empty() && path == options.MetricsPath) return true;
  // Whole paths are compared, not prefixes: an entry "/api" does not cover "/api/x".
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
  w.WriteHeader(status);
  w.Write(text);
}

enum class Coding { kIdentity, kGzip, kOther };

// The body's coding from every Content-Encoding field: blank entries and "identity" code
// nothing; anything but one gzip left (a chain, an unknown name) is another.
Coding BodyCoding(const Request& r) {
  using boost::beast::iequals;
  int gzip = 0;
  bool other = false;
  for (const std::string& field : r.Headers.Values("Content-Encoding")) {
    std::string_view rest = field;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view name = toolkit::base::Trim(rest.substr(0, comma));
      // The last entry has no comma, so rest must be emptied here: npos + 1 wraps to 0 and the
      // loop would read the same entry forever.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (name.empty() || iequals(name, "identity")) continue;
      if (iequals(name, "gzip") || iequals(name, "x-gzip")) {
        ++gzip;
      } else {
        other = true;
      }
    }
  }
  // "gzip, identity" counts one gzip and is inflated; "gzip, gzip", in one field or two, counts
  // two and is refused, since InflateBody undoes a single layer.
  if (other || gzip > 1) return Coding::kOther;
  return gzip == 1 ? Coding::kGzip : Coding::kIdentity;
}

// 415 naming in Accept-Encoding the codings that would have been taken.
void RefuseCoding(const ServerOptions& options, ResponseWriter& w) {
  w.Header().Set("Accept-Encoding", options.AcceptGzip ? "gzip, identity" : "identity");
  Refuse(w, 415, "415 Unsupported Media Type: Content-Encoding not accepted");
}

// Inflates the body in place; false when the reply is made already.
bool InflateBody(const ServerOptions& options, ResponseWriter& w, Request& r) {
  std::string inflated;
  switch (Gunzip(r.Body, options.MaxBodySize, inflated)) {
    case GunzipResult::kOk:
      // The body is swapped only on success; the header goes with it, as it no longer describes
      // the bytes.
      r.Body = std::move(inflated);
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

bool IsServerPage(const ServerOptions& options, std::string_view path) {
  // An empty setting turns a page off; without the emptiness test an empty path would match it.
  return (!options.HealthPath.empty() && path == options.HealthPath) ||
         (!options.MetricsPath.empty() && path == options.MetricsPath);
}

bool PassGates(const ServerOptions& options, bool stopping, ResponseWriter& w, Request& r) {
  if (!options.HealthPath.empty() && r.Path == options.HealthPath) {
    ServeHealth(stopping, w);
    return false;
  }
  // Placed after the health page, which thus needs no token, and before the metrics page and any
  // inflating, so a refused request costs neither.
  if (NeedsToken(options, r.Path) && !BearerTokenMatches(r.Headers, options.AuthToken)) {
    RefuseUnauthorized(w);
    return false;
  }
  if (!options.MetricsPath.empty() && r.Path == options.MetricsPath) {
    ServeMetrics(w);
    return false;
  }
  switch (BodyCoding(r)) {
    case Coding::kIdentity:
      return true;
    case Coding::kGzip:
      // Leaves the switch, not the function, and so shares the 415 below with kOther.
      if (!options.AcceptGzip) break;
      return InflateBody(options, w, r);
    case Coding::kOther:
      break;
  }
  RefuseCoding(options, w);
  return false;
}

void ServeRequest(const ServerOptions& options, const Handler* handler, bool stopping, ResponseWriter& w, Request& r) {
  if (!PassGates(options, stopping, w, r)) return;
  // The gates come first even without a handler: an unrouted path listed in AuthPaths gets 401,
  // not NotFound's reply, when the token is wrong.
  if (handler != nullptr) {
    (*handler)(w, r);
  } else {
    NotFound(w, r);
  }
}

}  // namespace project::http
