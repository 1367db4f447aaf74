#include "project/http/start.h"

#include <charconv>
#include <mutex>

#include "toolkit/log/logger.h"

namespace project::http {
namespace {

using namespace std::chrono_literals;

std::mutex g_runningLock;
std::shared_ptr<Server> g_running;

void SetRunning(std::shared_ptr<Server> server) {
  std::lock_guard guard(g_runningLock);
  g_running = std::move(server);
}

// "512" -> 512, "64K"/"64k" -> 65536, "32M" -> 33554432, "1G" -> 1073741824; 0 when the
// text is not such a size.
std::size_t ParseSize(std::string_view text) {
  std::size_t multiplier = 1;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': case 'k': multiplier = std::size_t{1} << 10; break;
      case 'M': case 'm': multiplier = std::size_t{1} << 20; break;
      case 'G': case 'g': multiplier = std::size_t{1} << 30; break;
      default: break;
    }
    if (multiplier != 1) text.remove_suffix(1);
  }
  std::size_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || number > SIZE_MAX / multiplier) return 0;
  return number * multiplier;
}

ServerOptions OptionsFromConf(const project::json::SuperValue& conf, std::string addr) {
  ServerOptions options;
  options.Addr = std::move(addr);
  options.ReadTimeout = 120s;
  options.WriteTimeout = 120s;
  options.IdleTimeout = 120s;
  std::string maxBody = conf.StringByPath("http.max-body-size", "");
  if (!maxBody.empty()) {
    if (std::size_t size = ParseSize(maxBody)) {
      options.MaxBodySize = size;
    } else {
      toolkit::log::Warnf("http.max-body-size %q is not a size; the limit stays %d bytes", maxBody, options.MaxBodySize);
    }
  }
  std::int64_t workers = conf.IntByPath("http.workers", 0);
  if (workers > 0) options.Workers = static_cast<int>(std::min<std::int64_t>(workers, 1024));
  return options;
}

}  // namespace

bool StartHttpSvrFromConfEx(const project::json::SuperValue& configuration) {
  std::string addr = configuration.StringByPath("http.addr", "");
  if (addr.empty()) return false;
  auto server = std::make_shared<Server>(OptionsFromConf(configuration, addr));
  SetRunning(server);

  std::string certFile = configuration.StringByPath("http.ssl-certfile", "");
  if (!certFile.empty()) {
    toolkit::log::Infof("启动HTTPS服务:%s", addr);
    std::string keyFile = configuration.StringByPath("http.ssl-keyfile", "");
    if (toolkit::base::Error err = server->ListenAndServeTLS(certFile, keyFile)) {
      toolkit::log::Errf("启动HTTPS服务失败:%v", err);
    }
  } else {
    toolkit::log::Infof("启动Http服务:%s", addr);
    if (toolkit::base::Error err = server->ListenAndServe()) toolkit::log::Errf("启动Http服务失败:%v", err);
  }

  SetRunning(nullptr);
  return true;
}

std::shared_ptr<Server> RunningHttpServer() {
  std::lock_guard guard(g_runningLock);
  return g_running;
}

}  // namespace project::http
