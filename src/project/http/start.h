// StartHttpSvrFromConfEx: runs the service's HTTP or HTTPS server from its configuration.
//
// Keys read (what each means, and its default: README.md, "Application configuration"):
// "http.addr", "http.ssl-certfile", "http.ssl-keyfile", "http.ssl-client-ca",
// "http.max-body-size", "http.max-body-memory", "http.max-connections", "http.workers",
// "http.metrics-path", "http.health-path", "http.auth-token", "http.accept-gzip",
// "http.trusted-proxies", "http.shutdown-timeout". The token guards the metrics page and
// tokenGuardedPaths; the health page answers from Healthy() (health.h). Read, write and idle
// time-outs are 120 s; every request goes to DefaultServeMux().
// Returns false at once, logging nothing, when "http.addr" is missing or empty. Otherwise it
// logs "启动HTTPS服务:%s" or "启动Http服务:%s" with the address, serves until serving ends,
// and returns true. A server stopped by ShutdownRunningHttpServer logs "HTTPS服务已停止:%s" or
// "Http服务已停止:%s" with the address; serving that ends otherwise logs "启动HTTPS服务失败:%v"
// or "启动Http服务失败:%v" with the reason.
// ReloadRunningHttpServerCertificate loads the certificate, key and client CA files again
// for new connections: "已重新加载HTTPS证书:%s" with the address when it worked; otherwise
// "重新加载HTTPS证书失败:%v" naming the file, and the files loaded before stay in use.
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

// Graceful stop of the running server (Server::Shutdown with "http.shutdown-timeout"): the
// requests in flight run until then, their waits on a database are then abandoned (rolled
// back, answered 503), and what has not answered kShutdownReplyGrace later is closed. Blocks
// until it has stopped or the time-out has passed ("http: Shutdown deadline exceeded").
// Asked while no server runs (a stop signal during start-up), it makes the next
// StartHttpSvrFromConfEx stop as soon as it has started.
toolkit::base::Error ShutdownRunningHttpServer();

// Server::ReloadTLS on the running server, logged as above; an error, logged too, when no
// HTTPS server runs.
toolkit::base::Error ReloadRunningHttpServerCertificate();

}  // namespace project::http
