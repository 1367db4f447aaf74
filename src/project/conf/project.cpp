#include "project/conf/project.h"

#include "toolkit/crash/fatal_capture.h"
#include "toolkit/crash/fatal_signals.h"

namespace project::conf {

void StartProj() {
  toolkit::crash::InstallFatalSignalHandlers();
  (void)toolkit::crash::SetFatalRec("");  // without a dump file the service still runs
}

void DeferProj() { toolkit::crash::DeferFatalRec(); }

}  // namespace project::conf
