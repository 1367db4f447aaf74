/*
 * Linux system calls and /proc answer the platform questions here, mostly one call per function,
 * with no state kept between calls. Calendar, zone and offset results all rest on the C library's
 * local zone data. Descriptor calls pass the kernel's errno through to the caller.
 */
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>

#include "toolkit/base/platform.h"

namespace toolkit::base {

std::string ProcessArgument0() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  // Arguments in cmdline are separated by NUL, so reading stops after the first; an unopened file
  // leaves the text empty.
  std::getline(in, first, '\0');
  return first;
}

std::uint64_t CurrentThreadId() { return static_cast<std::uint64_t>(::syscall(SYS_gettid)); }

int UsableCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) return CPU_COUNT(&allowed);
  // A mask wider than cpu_set_t (over 1024 processors) is refused; all of them then.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

std::tm LocalCalendar(std::time_t secs) {
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

std::tm UtcCalendar(std::time_t secs) {
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return tm;
}

std::size_t PutZoneAbbreviation(char* out, std::size_t room, const std::tm& tm) {
  // strftime also stores a closing NUL, so "CST" needs room for 4; with less it returns 0.
  return std::strftime(out, room, "%Z", &tm);
}

std::int32_t LocalUtcOffsetSeconds(std::time_t secs) {
  // For example, a zone at UTC+8 gives 28800.
  return static_cast<std::int32_t>(LocalCalendar(secs).tm_gmtoff);
}

int DuplicateDescriptor(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

int RedirectDescriptor(int from, int to) {
  // Flushing first sends text still buffered in stdio to the old target, not the new one.
  std::fflush(nullptr);
  return ::dup2(from, to) < 0 ? -1 : 0;
}

int SyncFileData(int fd) {
  int rc = 0;
  // A signal can interrupt the sync, so EINTR repeats it; other errors end the loop.
  do rc = ::fdatasync(fd);
  while (rc != 0 && errno == EINTR);
  return rc;
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

void PrepareConsole() {}

std::optional<FileIdentity> FileIdentityAt(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link yields its target's identity.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace toolkit::base
