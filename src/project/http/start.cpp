/*
 * Turns the configuration into server options, runs one HTTP or HTTPS server on the calling thread
 * until serving ends, and lets other threads stop it, reload its certificate or fetch it
 * meanwhile. The link between them is a small global record under one lock: the running server,
 * its shutdown time-out and a pending stop request. The start call fills the record before it
 * serves and clears it afterwards. The stop and reload calls copy the shared pointer out and work
 * on the copy without holding the lock.
 */
#include "project/http/start.h"

#include <algorithm>

#include "toolkit/base/mutex.h"
#include "toolkit/db/wait_limits.h"
#include "toolkit/log/logger.h"
#include "toolkit/log/xml_config.h"

namespace project::http {
namespace {

using namespace std::chrono_literals;

toolkit::base::Mutex g_runningLock;
std::shared_ptr<Server> g_running GUARDED_BY(g_runningLock);
std::chrono::seconds g_shutdownTimeout GUARDED_BY(g_runningLock){10};
// A stop asked for before the server was running still applies to it.
bool g_stopRequested GUARDED_BY(g_runningLock) = false;

// Publishes a server, or clears the record when given null. Publishing uses up a pending stop
// request, while clearing leaves the flag alone, so a stop asked for between two runs reaches the
// next server. Swapping the pointer and testing the flag under one lock means a concurrent stop
// either finds the server or leaves a flag that is seen here.
void SetRunning(const std::shared_ptr<Server>& server, std::chrono::seconds shutdownTimeout) {
  bool stopAtOnce = false;
  {
    toolkit::base::MutexLock guard(g_runningLock);
    g_running = server;
    g_shutdownTimeout = shutdownTimeout;
    stopAtOnce = server && g_stopRequested;
    if (server) g_stopRequested = false;
  }
  // Before Serve, Shutdown only marks the server: its Serve then returns the stopped result.
  if (stopAtOnce) (void)server->Shutdown(std::chrono::steady_clock::now());
}

// Sizes are read as in log.xml: "512", "64K", "32M", "1G"; a missing key keeps `size`.
void ReadSize(const project::json::SuperValue& conf, const char* key, std::size_t& size) {
  std::string text = conf.StringByPath(key, "");
  if (text.empty()) return;
  // With a factor of 1024, "64K" gives 65536. Zero and negative results are refused, since a
  // negative one would turn into a huge limit in the unsigned cast.
  if (std::int64_t parsed = toolkit::log::strToNumSuffix(text, 1024); parsed > 0) {
    size = static_cast<std::size_t>(parsed);
  } else {
    toolkit::log::Warnf("%s %q is not a size; the limit stays %d bytes", key, text, size);
  }
}

ServerOptions OptionsFromConf(const project::json::SuperValue& conf, std::string addr,
                              std::vector<std::string> tokenGuardedPaths) {
  ServerOptions options;
  options.Addr = std::move(addr);
  options.ReadTimeout = 120s;
  options.WriteTimeout = 120s;
  options.IdleTimeout = 120s;
  ReadSize(conf, "http.max-body-size", options.MaxBodySize);
  ReadSize(conf, "http.max-body-memory", options.MaxBodyMemory);
  std::int64_t maxConnections = conf.IntByPath("http.max-connections", 0);
  // Capped while still 64 bits wide, so the cast to int cannot overflow: 20000000 becomes
  // 16777216. Zero, a negative number or a missing key keeps the default.
  if (maxConnections > 0) options.MaxConnections = static_cast<int>(std::min<std::int64_t>(maxConnections, 1 << 24));
  options.MetricsPath = conf.StringByPath("http.metrics-path", "");
  options.HealthPath = conf.StringByPath("http.health-path", "");
  options.AuthToken = conf.StringByPath("http.auth-token", "");
  options.AuthPaths = std::move(tokenGuardedPaths);
  options.AcceptGzip = conf.IntByPath("http.accept-gzip", 0) != 0;  // true counts as 1
  // A list of addresses, or one address as a text.
  const project::json::SuperValue proxies = conf.ValueByPath("http.trusted-proxies");
  if (proxies.IsArray()) {
    for (std::size_t i = 0; i < proxies.Count(); ++i)
      options.TrustedProxies.push_back(proxies.ValueByIndex(i).String());
  } else if (proxies) {
    options.TrustedProxies.push_back(proxies.String());
  }
  std::int64_t workers = conf.IntByPath("http.workers", 0);
  if (workers > 0) options.Workers = static_cast<int>(std::min<std::int64_t>(workers, 1024));
  return options;
}

std::chrono::seconds ShutdownTimeoutFromConf(const project::json::SuperValue& conf) {
  std::int64_t seconds = conf.IntByPath("http.shutdown-timeout", 10);
  // A negative value becomes 0, which puts the shutdown deadline at the moment of the call; the
  // upper bound is one day.
  return std::chrono::seconds(std::clamp<std::int64_t>(seconds, 0, 24 * 3600));
}

}  // namespace

bool StartHttpSvrFromConfEx(const project::json::SuperValue& configuration,
                            std::vector<std::string> tokenGuardedPaths) {
  std::string addr = configuration.StringByPath("http.addr", "");
  if (addr.empty()) return false;
  auto server = std::make_shared<Server>(OptionsFromConf(configuration, addr, std::move(tokenGuardedPaths)));
  // Must come before the blocking serve call, or a stop request during start-up would not find
  // this server.
  SetRunning(server, ShutdownTimeoutFromConf(configuration));

  std::string certFile = configuration.StringByPath("http.ssl-certfile", "");
  const bool tls = !certFile.empty();
  toolkit::log::Infof(tls ? "启动HTTPS服务:%s" : "启动Http服务:%s", addr);
  toolkit::base::Error err =
      tls ? server->ListenAndServeTLS(certFile, configuration.StringByPath("http.ssl-keyfile", ""),
                                      configuration.StringByPath("http.ssl-client-ca", ""))
          : server->ListenAndServe();
  // A requested stop also comes back as an error value, so it is tested first; otherwise it would
  // be logged as a failure.
  if (IsServerStopped(err)) {
    toolkit::log::Infof(tls ? "HTTPS服务已停止:%s" : "Http服务已停止:%s", addr);
  } else if (err) {
    toolkit::log::Errf(tls ? "启动HTTPS服务失败:%v" : "启动Http服务失败:%v", err);
  }

  SetRunning(nullptr, std::chrono::seconds(0));
  return true;
}

toolkit::base::Error ReloadRunningHttpServerCertificate() {
  std::shared_ptr<Server> server = RunningHttpServer();
  // A missing server becomes an error here, so the success branch below can use the pointer
  // without a null check.
  toolkit::base::Error err = server ? server->ReloadTLS() : toolkit::base::Error("http: no server running");
  if (err) {
    toolkit::log::Errf("重新加载HTTPS证书失败:%v", err);
  } else {
    toolkit::log::Infof("已重新加载HTTPS证书:%s", server->Addr());
  }
  return err;
}

toolkit::base::Error ShutdownRunningHttpServer() {
  std::shared_ptr<Server> server;
  std::chrono::seconds timeout;
  {
    toolkit::base::MutexLock guard(g_runningLock);
    server = g_running;
    // Left pending only when there is no server to stop; with one running, the flag is cleared and
    // Shutdown is called directly.
    g_stopRequested = !server;
    timeout = g_shutdownTimeout;
  }
  if (!server) return toolkit::base::Error();
  // Requests still in the database at the deadline give up their transactions, which their
  // dropped connections roll back, and are answered; none is left to commit after its
  // connection has closed without a reply.
  return server->Shutdown(std::chrono::steady_clock::now() + timeout, [] { toolkit::db::AbandonWaits(true); });
}

// Returns a shared copy, so the caller's server object stays alive even after serving ends and the
// record is cleared.
std::shared_ptr<Server> RunningHttpServer() {
  toolkit::base::MutexLock guard(g_runningLock);
  return g_running;
}

}  // namespace project::http
