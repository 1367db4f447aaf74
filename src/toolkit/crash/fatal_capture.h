// Fatal output capture: the process's standard error (descriptor 2) redirected into a
// fatal dump file for the whole run, so that whatever reaches it stays on disk.
//
// SetFatalRec("") opens "log/<exe>-<pid>-<YYYYMMDD>-fatal-dump.log" (the log folder is
// created when missing), SetFatalRec(path) opens exactly path; both append. The first call
// saves a duplicate of descriptor 2 as it was then; DeferFatalRec closes the dump file and
// puts the saved descriptor back. Errors come back as values; problems while switching are
// also written to the current descriptor 2.
// Thread safety: SetFatalRec and DeferFatalRec are meant for the main thread at start and
// on the way out; the rest may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "toolkit/base/error.h"
#include "toolkit/base/timetext.h"

namespace toolkit::crash {

// "log" followed by the path separator; relative to the working folder.
const std::string& LogFolder();

// The local date of t as "YYYYMMDD", the date part of dump file names.
std::string DumpDateText(toolkit::base::TimePoint t);

// The fatal dump file's name in folder: "<folder><exe>-<pid>-<YYYYMMDD>-fatal-dump.log".
std::string GetRecFatalFile(std::string_view folder);

// Makes fd the process's standard error (dup2 onto descriptor 2, stdio flushed first).
// A negative fd fails with the platform's bad-descriptor error; descriptor 2 is unchanged
// on failure.
toolkit::base::Error RedirectStderr(int fd);

// Turns the capture on; "已经开启！" when it is already on.
toolkit::base::Error SetFatalRec(const std::string& path);

// Turns the capture off; the dump file stays on disk. Nothing happens when it is off.
void DeferFatalRec();

}  // namespace toolkit::crash
