// The gates the server puts in front of its router, for both kinds of handler.
//
// PassGates runs, in this order, the first three only when their setting is on: the health
// page (HealthPath: 200 with {"code":0} when Healthy(), 503 with {"code":503} when not or
// while the server is stopping, either with the members of HealthDetail() after the code);
// the token check (AuthToken, for MetricsPath and every path
// of AuthPaths: a request without "Authorization: Bearer <AuthToken>" gets 401 {"code":401}
// with "WWW-Authenticate: Bearer" and goes no further); the metrics page (MetricsPath: the
// default metrics registry as Prometheus text); the body's coding (the entries of every
// "Content-Encoding" field, without letter case: none, blank and "identity" pass as sent; a
// single "gzip" or "x-gzip" with AcceptGzip is inflated and the header removed before the
// handler sees the request, 413 when the inflated body is above MaxBodySize, 400 when it is
// corrupt; anything else, gzip without AcceptGzip included, gets 415 with "Accept-Encoding"
// naming what is taken). The 400, 413 and 415 replies are text/plain.
// Where they run: the server's own pages (IsServerPage: the health check may wait on a
// database) on threads of their own; a request for a plain handler on a worker thread
// (ServeRequest); a request for an asynchronous handler on its connection's I/O thread,
// which then inflates a gzip body itself (CPU work bounded by MaxBodySize).
// Errors: none of their own; an exception from the handler reaches the caller.
// Thread safety: any number of calls at once; the options are read-only while serving.
#pragma once

#include <string_view>

#include "project/http/request.h"
#include "project/http/response_writer.h"
#include "project/http/router.h"
#include "project/http/server/server.h"

namespace project::http {

// Whether path is the health or the metrics page, which the gates always answer.
bool IsServerPage(const ServerOptions& options, std::string_view path);

// True when the request goes on to its handler; false when w holds the gates' reply.
bool PassGates(const ServerOptions& options, bool stopping, ResponseWriter& w, Request& r);

// PassGates, then handler, or NotFound when there is none.
void ServeRequest(const ServerOptions& options, const Handler* handler, bool stopping, ResponseWriter& w, Request& r);

}  // namespace project::http
