/*
 * Swaps descriptor 2 between the standard error found at the first capture and an append-mode dump
 * file. Two atomics carry the state: g_fatalFd is 0 or above while the capture is on, and
 * g_savedStderr holds the duplicate needed for the way back. SetFatalRec fills both before it
 * redirects; DeferFatalRec empties only the first, so a later capture reuses the same duplicate.
 */
#include "toolkit/crash/fatal_capture.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "toolkit/base/format.h"
#include "toolkit/base/paths.h"
#include "toolkit/base/platform.h"
#include "toolkit/base/stdio.h"
#include "toolkit/base/timetext.h"

namespace toolkit::crash {
namespace {

using toolkit::base::Error;

// Only the main thread switches these, but the fatal signal report may run anywhere.
std::atomic<int> g_fatalFd{-1};
std::atomic<int> g_savedStderr{-1};

}  // namespace

const std::string& LogFolder() {
  static const std::string folder = "log" + std::string(toolkit::base::PathSeparator);
  return folder;
}

std::string DumpDateText(toolkit::base::TimePoint t) {
  std::tm tm = toolkit::base::LocalTm(t);
  // tm_year counts from 1900 and tm_mon from 0: 5 March 2024 arrives as 124, 2, 5 and becomes
  // "20240305".
  char text[40];
  std::snprintf(text, sizeof text, "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return text;
}

std::string GetRecFatalFile(std::string_view folder) {
  return toolkit::base::Sprintf("%s%s-%d-%s-fatal-dump.log", folder, toolkit::base::ExecutableName(),
                                static_cast<int>(::getpid()), DumpDateText(toolkit::base::Now()));
}

Error RedirectStderr(int fd) {
  if (toolkit::base::RedirectDescriptor(fd, 2) < 0) {
    // Copied first, since building the message may change errno.
    int errnum = errno;
    return Error(toolkit::base::Sprintf("dup2: %s", std::generic_category().message(errnum)),
                 static_cast<std::errc>(errnum));
  }
  return Error();
}

Error SetFatalRec(const std::string& path) {
  if (g_fatalFd.load() >= 0) return Error("已经开启！");
  // Has to precede the redirect: afterwards descriptor 2 is the dump file, and a duplicate of it
  // could not bring the old output back.
  if (g_savedStderr.load() < 0) g_savedStderr.store(toolkit::base::DuplicateDescriptor(2));
  std::string target = path;
  if (target.empty()) {
    toolkit::base::ForceCreatePath(LogFolder());  // a failure shows as the open error below
    target = GetRecFatalFile(LogFolder());
  }
  int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_APPEND | toolkit::base::kOpenPrivate, 0660);
  if (fd < 0) return toolkit::base::FileError("open", target, errno);
  g_fatalFd.store(fd);
  if (Error err = RedirectStderr(fd)) {
    toolkit::base::WriteStderr(
        toolkit::base::Sprintf("[%s]SetFatalRec>>RedirectStderr err:%s", toolkit::base::NowString(), err.Message()));
    return err;
  }
  return Error();
}

void DeferFatalRec() {
  // The exchange lets a second call see -1 and return, so the descriptor is not closed twice.
  int fd = g_fatalFd.exchange(-1);
  if (fd < 0) return;
  ::close(fd);
  if (Error err = RedirectStderr(g_savedStderr.load())) {
    toolkit::base::WriteStderr(
        toolkit::base::Sprintf("[%s]DeferFatalRec>>RedirectStderr err:%s", toolkit::base::NowString(), err.Message()));
  }
}

}  // namespace toolkit::crash
