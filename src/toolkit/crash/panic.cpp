/*
 * Turns a failure into a numbered dump file and an echo on standard output, or into text on
 * descriptor 2 when the file cannot be opened. PanicHandler guards RecordFailure, which does the
 * work and asks CallStackText for a fresh trace at each place that prints one. The only state
 * shared between calls is an atomic counter, so no lock is needed.
 */
#include "toolkit/crash/panic.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <cstdint>

#include "toolkit/base/format.h"
#include "toolkit/base/paths.h"
#include "toolkit/base/platform.h"
#include "toolkit/base/stdio.h"
#include "toolkit/base/timetext.h"
#include "toolkit/crash/fatal_capture.h"

namespace toolkit::crash {
namespace {

using toolkit::base::Any;
using toolkit::base::Sprintf;

std::atomic<std::int32_t> g_dumpCounter{0};

// Fields joined by one blank and ended by a line end.
std::string Line(std::string_view label, const std::string& text) {
  std::string line(label);
  line += ' ';
  line += text;
  line += '\n';
  return line;
}

void RecordFailure(const Any& failure) {
  const std::string name = toolkit::base::ExecutableName();
  const toolkit::base::TimePoint now = toolkit::base::Now();
  const int pid = static_cast<int>(::getpid());
  // fetch_add returns the value before the addition, so the first failure gets 0 + 1 = 1 and
  // concurrent failures get different numbers.
  const std::int32_t number = g_dumpCounter.fetch_add(1) + 1;

  toolkit::base::ForceCreatePath(LogFolder());  // a failure shows as the open error below
  const std::string path = Sprintf("%s%s-%d-%d-%s-dump.log", LogFolder(), name, pid, number, DumpDateText(now));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | toolkit::base::kOpenPrivate, 0660);
  if (fd < 0) {
    const toolkit::base::Error err = toolkit::base::FileError("open", path, errno);
    toolkit::base::WriteStderr(Line("存储异常文件失败:", err.Message()) + Line("捕捉到的异常:", failure.DefaultText()) +
                               Line("异常堆栈信息:", CallStackText()));
    return;
  }
  toolkit::base::WriteStdout(Line("存储异常到文件: ", path));
  toolkit::base::WriteFd(
      fd, Sprintf("[%s]:%v\r\n", toolkit::base::NowString(), failure) + "========\r\n" + CallStackText());
  toolkit::base::WriteStdout("has error\n" + failure.DefaultText() + "\ndebug stack output:\n" + CallStackText() +
                             "\n");
  ::close(fd);
}

}  // namespace

// The depth of -1 cast to size_t is the largest possible value, so the trace has no practical
// frame limit.
std::string CallStackText() {
  // Skip this function's own frame.
  return boost::stacktrace::to_string(boost::stacktrace::stacktrace(1, static_cast<std::size_t>(-1)));
}

void PanicHandler(const Any& failure) noexcept {
  // An exception leaving a noexcept function would call std::terminate.
  try {
    RecordFailure(failure);
  } catch (...) {
    // Out of memory while recording: there is nowhere left to report it.
  }
}

}  // namespace toolkit::crash
