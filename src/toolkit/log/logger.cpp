#include "toolkit/log/logger.h"

#include <atomic>
#include <utility>
#include <vector>

#include "toolkit/base/mutex.h"
#include "toolkit/log/default_logger.h"

namespace toolkit::log {
namespace {

std::atomic<ILogger*> g_logger{nullptr};

ILogger& Default() {
  static DefaultLogger instance;
  return instance;
}

}  // namespace

void SetLogger(std::shared_ptr<ILogger> logger) {
  // Loggers are read without a lock by any thread, so every one ever set stays alive.
  static toolkit::base::Mutex keepLock;
  static std::vector<std::shared_ptr<ILogger>> kept GUARDED_BY(keepLock);
  toolkit::base::MutexLock guard(keepLock);
  g_logger.store(logger.get(), std::memory_order_release);
  kept.push_back(std::move(logger));
}

ILogger& Logger() {
  ILogger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr ? *logger : Default();
}

}  // namespace toolkit::log
