// StartHttpSvrFromConfEx: runs the service's HTTP or HTTPS server from its configuration.
//
// Keys: "http.addr" (host:port; an empty host listens on all interfaces), "http.ssl-certfile"
// and "http.ssl-keyfile" (PEM files; a certificate file makes the server speak HTTPS),
// "http.max-body-size" (a size such as "512", "64K", "32M"; 32M when missing) and
// "http.workers" (handler threads; DefaultWorkers() when missing). Read, write and idle
// time-outs are 120 s; every request goes to DefaultServeMux().
// Returns false at once, logging nothing, when "http.addr" is missing or empty. Otherwise it
// logs "启动HTTPS服务:%s" or "启动Http服务:%s" with the address, serves until serving ends,
// logs "启动HTTPS服务失败:%v" or "启动Http服务失败:%v" with the reason, and returns true.
// While it serves, the server is the process-wide RunningHttpServer().
// Thread safety: call from one thread (the service's main thread); RunningHttpServer from any.
#pragma once

#include <memory>

#include "project/http/server.h"
#include "project/json/super_value.h"

namespace project::http {

bool StartHttpSvrFromConfEx(const project::json::SuperValue& configuration);

// The server StartHttpSvrFromConfEx is running, or null.
std::shared_ptr<Server> RunningHttpServer();

}  // namespace project::http
