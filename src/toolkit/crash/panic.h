// Failure recording: what every background routine calls with a failure that escaped its
// work.
//
// PanicHandler numbers the failure (a process-wide counter, 1 for the first), writes it with
// the call stack to "log/<exe>-<pid>-<n>-<YYYYMMDD>-dump.log" and echoes it on standard
// output. When that file cannot be opened it writes three lines to the current standard
// error (descriptor 2) instead. It never throws and always returns.
// Thread safety: any thread, concurrently; every call gets its own number and file.
#pragma once

#include <string>

#include "toolkit/base/any.h"

namespace toolkit::crash {

void PanicHandler(const toolkit::base::Any& failure) noexcept;

// The calling thread's call stack, one frame a line ("N# function at file:line"), from the
// caller of this function outward.
std::string CallStackText();

}  // namespace toolkit::crash
