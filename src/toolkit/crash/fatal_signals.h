// The report of a failure that nothing caught: fatal signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL, SIGABRT) and std::terminate write a report with the call stack to descriptor 2
// (the fatal dump file while capture is on), then the process dies as it would have
// without the handlers (the signal's default action; terminate aborts).
//
// The report is a header line, then "raw frames:" with one line per frame ("binary(symbol+
// offset) [address]", symbols only where exported), made with async-signal-safe calls,
// then "call stack:" with one line per frame as PanicHandler writes them ("N# function at
// file:line", demangled; "function in binary" without debug information). The named part
// reads debug information, which is not async-signal-safe: every fatal signal is back to its
// default action before it starts, so a fault while naming ends the process without a
// second report, and should naming hang (a lock held by the failing code) for 10 seconds,
// the report ends with "(naming the frames timed out)" and the process dies by the
// failure's signal all the same (SIGALRM is taken over for that). Either way the raw frames
// are already written.
// Thread safety: call InstallFatalSignalHandlers once, on the main thread at start, before
// other threads run; later calls do nothing. The handlers run on whichever thread fails;
// the thread that installs them also gets an alternate signal stack, so a stack overflow
// there is reported too.
//
// Windows (fatal_signals_windows.cpp): an unhandled-exception filter takes the place of the
// fatal signals; the header names the exception code ("exception 0xC0000005 (access
// violation) at address ..."), abort reports as SIGABRT, frames are "module+offset [address]"
// and the process ends with the exception code. Only the installing thread keeps stack in
// reserve to report its own stack overflow.
#pragma once

namespace toolkit::crash {

void InstallFatalSignalHandlers();

}  // namespace toolkit::crash
