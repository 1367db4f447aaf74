// ServeRequest: what the server does with a request read whole before its router sees it.
//
// In this order, the first three only when their setting is on: the health page
// (HealthPath: 200 with {"code":0} when Healthy(), 503 with {"code":503} when not or while
// the server is stopping); the token check (AuthToken, for MetricsPath and every path of
// AuthPaths: a request without "Authorization: Bearer <AuthToken>" gets 401 {"code":401}
// with "WWW-Authenticate: Bearer" and goes no further); the metrics page (MetricsPath: the
// default metrics registry as Prometheus text); the body's coding (the entries of every
// "Content-Encoding" field, without letter case: none, blank and "identity" pass as sent; a
// single "gzip" or "x-gzip" with AcceptGzip is inflated and the header removed before the
// router sees the request, 413 when the inflated body is above MaxBodySize, 400 when it is
// corrupt; anything else, gzip without AcceptGzip included, gets 415 with "Accept-Encoding"
// naming what is taken); then the router. The 400, 413 and 415 replies are text/plain.
// Runs on a worker thread, never on an I/O thread.
// Errors: none of its own; an exception from the router's handler reaches the caller.
// Thread safety: any number of calls at once; the options are read-only while serving.
#pragma once

#include "project/http/request.h"
#include "project/http/response_writer.h"
#include "project/http/router.h"
#include "project/http/server.h"

namespace project::http {

void ServeRequest(const ServerOptions& options, const ServeMux& router, bool stopping, ResponseWriter& w, Request& r);

}  // namespace project::http
