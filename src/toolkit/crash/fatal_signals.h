// The report of a failure that nothing caught: fatal signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) and std::terminate write a report with the call stack to descriptor 2
// (the fatal dump file while capture is on), then the process dies as it would have
// without the handlers (the signal's default action; terminate aborts).
//
// The report is made with async-signal-safe calls only: a fixed header, then one line per
// frame ("binary(symbol+offset) [address]"). Frames of the executable are named because
// linking toolkit_crash exports its symbols (-rdynamic).
// Thread safety: call InstallFatalSignalHandlers once, on the main thread at start, before
// other threads run; later calls do nothing. The handlers run on whichever thread fails;
// the thread that installs them also gets an alternate signal stack, so a stack overflow
// there is reported too.
#pragma once

namespace toolkit::crash {

void InstallFatalSignalHandlers();

}  // namespace toolkit::crash
