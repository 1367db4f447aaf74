#include "project/conf/project.h"

#include <thread>

#include "toolkit/concurrent/multi_group_task.h"
#include "toolkit/crash/fatal_capture.h"
#include "toolkit/crash/fatal_signals.h"
#include "toolkit/log/app_logger.h"

namespace project::conf {

std::shared_ptr<toolkit::log::ILogger> ProjLogger;

namespace {

// Nothing left to write: no record in the logger's cache, no console line waiting.
bool LogDrained() {
  auto* logger = dynamic_cast<toolkit::log::SafeLogger*>(ProjLogger.get());
  if (logger != nullptr && logger->CacheCount() > 0) return false;
  toolkit::concurrent::MultiGroupTask* console = toolkit::concurrent::DefaultWorkersIfMade();
  return console == nullptr || console->TaskCnt() == 0;
}

}  // namespace

void StartProj() {
  toolkit::crash::InstallFatalSignalHandlers();
  (void)toolkit::crash::SetFatalRec("");  // without a dump file the service still runs
  ProjLogger = toolkit::log::CreateAppLogger();
}

void DeferProj(std::chrono::milliseconds drainFor) {
  toolkit::crash::DeferFatalRec();
  if (!ProjLogger) return;
  const auto deadline = std::chrono::steady_clock::now() + drainFor;
  while (!LogDrained() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ProjLogger->Close();
}

}  // namespace project::conf
