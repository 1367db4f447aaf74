// Start and stop of the service process: what brackets the entry's run.
//
// StartProj installs the fatal-signal report, turns crash capture on (standard error into
// the fatal dump file under log/; a failure to open it is ignored and the service runs
// without capture), and makes the application logger (log.xml, or one console writer) the
// process-wide logger, kept in ProjLogger. DeferProj turns the capture off and closes
// ProjLogger; records still queued in it are then not written, unless drainFor is given:
// it first waits up to that long until the logger's record cache and the console's
// executor have nothing left to write.
// Thread safety: both run on the main thread, StartProj first thing, DeferProj last.
#pragma once

#include <chrono>
#include <memory>

#include "toolkit/log/logger.h"

namespace project::conf {

extern std::shared_ptr<toolkit::log::ILogger> ProjLogger;

void StartProj();
void DeferProj(std::chrono::milliseconds drainFor = {});

}  // namespace project::conf
