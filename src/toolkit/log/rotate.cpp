/*
 * Shifts a log file and its numbered predecessors up by one suffix, which leaves the plain name
 * free for a new file.
 */
#include "toolkit/log/rotate.h"

#include <cerrno>
#include <cstdio>

#include "toolkit/base/format.h"
#include "toolkit/base/paths.h"
#include "toolkit/base/stdio.h"
#include "toolkit/base/timetext.h"

namespace toolkit::log {
namespace {

constexpr int kMaxNumbered = 100;

toolkit::base::Error Rename(const std::string& from, const std::string& to) {
#ifdef _WIN32
  // Windows' rename does not replace an existing file, as the numbered files must be.
  (void)std::remove(to.c_str());
#endif
  if (std::rename(from.c_str(), to.c_str()) == 0) return toolkit::base::Error();
  return toolkit::base::FileError("rename", from + " " + to, errno);
}

std::string Numbered(const std::string& path, int n) { return path + "." + std::to_string(n); }

}  // namespace

toolkit::base::Error CheckRotateFile(const std::string& path) {
  if (!toolkit::base::FileIsExists(path)) return toolkit::base::Error();
  int failed = 0;
  toolkit::base::Error lastErr;
  // Runs from the highest number down, so each target name has already been vacated: with .1 and
  // .2 present, .2 becomes .3 before .1 becomes .2. Counting up would overwrite .2 with .1.
  for (int n = kMaxNumbered - 1; n >= 1; --n) {
    std::string from = Numbered(path, n);
    // A gap in the numbering is kept, not closed: .1 and .3 become .2 and .4.
    if (!toolkit::base::FileIsExists(from)) continue;
    if (toolkit::base::Error err = Rename(from, Numbered(path, n + 1))) {
      ++failed;
      lastErr = err;
    }
  }
  if (failed > 0)
    toolkit::base::WriteStderr(toolkit::base::Sprintf("[%s]CheckRotateFile, errcnt:%d, last err:%v\r\n",
                                                      toolkit::base::NowString(), failed, lastErr));
  // Comes last, because path.1 must have moved to path.2 first.
  if (toolkit::base::Error err = Rename(path, Numbered(path, 1)))
    return toolkit::base::Error(toolkit::base::Sprintf("CheckRotateFile Rename: %s\n", err.Message()));
  return toolkit::base::Error();
}

}  // namespace toolkit::log
