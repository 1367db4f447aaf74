// StartHttpSvrFromConfEx: runs the service's HTTP or HTTPS server from its configuration.
//
// Keys: "http.addr" (host:port; an empty host listens on all interfaces), "http.ssl-certfile"
// and "http.ssl-keyfile" (PEM files; a certificate file makes the server speak HTTPS),
// "http.max-body-size" (a size such as "512", "64K", "32M"; 32M when missing) and
// "http.workers" (handler threads; DefaultWorkers() when missing), "http.max-body-memory"
// (bytes of request bodies held at once, a size as above; 256M when missing) and
// "http.max-connections" (open connections at once; DefaultMaxConnections() when missing). Read, write and idle
// time-outs are 120 s; every request goes to DefaultServeMux().
// "http.metrics-path" (e.g. "/metrics"; none when missing): the Prometheus page of
// toolkit::metrics::DefaultRegistry(). "http.health-path" (e.g. "/healthz"; none when
// missing): 200 {"code":0} while Healthy() (health.h), else and while stopping 503
// {"code":503}. Both are answered by the server before the router.
// "http.auth-token" (none when missing): requests to tokenGuardedPaths and to the metrics
// path must carry "Authorization: Bearer <token>"; others get 401 {"code":401} and the
// handler is not called. The token is never logged.
// "http.accept-gzip" (false when missing): request bodies sent with "Content-Encoding: gzip"
// are inflated before the handler sees them, within "http.max-body-size" (413 above it);
// a corrupt one gets 400. Bodies in any other coding, and gzip ones when it is off, get 415.
// "http.ssl-client-ca" (PEM; none when missing; HTTPS only): clients must present a
// certificate signed by one of its CAs (mutual TLS).
// "http.trusted-proxies" (a list of IP addresses, or one as a text; none when missing): the
// balancers whose X-Forwarded-For the server believes (ServerOptions::TrustedProxies).
// ReloadRunningHttpServerCertificate loads the certificate, key and client CA files again
// for new connections: "已重新加载HTTPS证书:%s" with the address when it worked; otherwise
// "重新加载HTTPS证书失败:%v" naming the file, and the files loaded before stay in use.
// "http.shutdown-timeout" (seconds, default 10): how long ShutdownRunningHttpServer lets the
// requests in flight run; then their waits on a database are abandoned (their transactions
// are rolled back and they answer 503), and what has not answered kShutdownReplyGrace later
// is closed.
// Returns false at once, logging nothing, when "http.addr" is missing or empty. Otherwise it
// logs "启动HTTPS服务:%s" or "启动Http服务:%s" with the address, serves until serving ends,
// and returns true. A server stopped by ShutdownRunningHttpServer logs "HTTPS服务已停止:%s" or
// "Http服务已停止:%s" with the address; serving that ends otherwise logs "启动HTTPS服务失败:%v"
// or "启动Http服务失败:%v" with the reason.
// While it serves, the server is the process-wide RunningHttpServer().
// Thread safety: StartHttpSvrFromConfEx from one thread (the service's main thread);
// RunningHttpServer, ShutdownRunningHttpServer and ReloadRunningHttpServerCertificate from any.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "project/http/server/server.h"
#include "project/json/super_value.h"

namespace project::http {

bool StartHttpSvrFromConfEx(const project::json::SuperValue& configuration,
                            std::vector<std::string> tokenGuardedPaths = {});

// The server StartHttpSvrFromConfEx is running, or null.
std::shared_ptr<Server> RunningHttpServer();

// Graceful stop of the running server (Server::Shutdown with "http.shutdown-timeout"); blocks
// until it has stopped or the time-out has passed ("http: Shutdown deadline exceeded").
// Asked while no server runs (a stop signal during start-up), it makes the next
// StartHttpSvrFromConfEx stop as soon as it has started.
toolkit::base::Error ShutdownRunningHttpServer();

// Server::ReloadTLS on the running server, logged as above; an error, logged too, when no
// HTTPS server runs.
toolkit::base::Error ReloadRunningHttpServerCertificate();

}  // namespace project::http
