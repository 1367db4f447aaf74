// Start and stop of the service process: what brackets the entry's run.
//
// StartProj turns crash capture on (standard error into the fatal dump file under log/;
// a failure to open it is ignored and the service runs without capture) and installs the
// fatal-signal report. DeferProj turns the capture off again.
// Thread safety: both run on the main thread, StartProj first thing, DeferProj last.
#pragma once

namespace project::conf {

void StartProj();
void DeferProj();

}  // namespace project::conf
