#include "project/conf/project.h"

#include "toolkit/concurrent/multi_group_task.h"
#include "toolkit/crash/fatal_capture.h"
#include "toolkit/crash/fatal_signals.h"
#include "toolkit/log/app_logger.h"

namespace project::conf {

std::shared_ptr<toolkit::log::ILogger> ProjLogger;

namespace {

// Waits until nothing is left to write (no record in the logger's cache, no console line
// waiting) or until deadline. The cache goes first: draining it is what fills the console's
// queue; it is looked at again last, for records logged meanwhile.
void WaitLogDrained(std::chrono::steady_clock::time_point deadline) {
  auto* logger = dynamic_cast<toolkit::log::SafeLogger*>(ProjLogger.get());
  do {
    if (logger != nullptr && !logger->WaitDrained(deadline)) return;
    toolkit::concurrent::MultiGroupTask* console = toolkit::concurrent::DefaultWorkersIfMade();
    if (console != nullptr && !console->WaitDrained(deadline)) return;
  } while (logger != nullptr && logger->CacheCount() > 0 && std::chrono::steady_clock::now() < deadline);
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
  WaitLogDrained(std::chrono::steady_clock::now() + drainFor);
  ProjLogger->Close();
}

}  // namespace project::conf
