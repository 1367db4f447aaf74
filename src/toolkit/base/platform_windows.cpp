#include <io.h>
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "toolkit/base/platform.h"

namespace toolkit::base {

std::string ProcessArgument0() { return __argc > 0 && __argv[0] != nullptr ? __argv[0] : ""; }

std::uint64_t CurrentThreadId() { return ::GetCurrentThreadId(); }

int UsableCores() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) != 0 && process != 0) {
    return std::popcount(static_cast<std::uint64_t>(process));
  }
  // Several processor groups (over 64 processors) report no mask: all of them then.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

std::tm LocalCalendar(std::time_t secs) {
  std::tm tm{};
  ::localtime_s(&tm, &secs);
  return tm;
}

std::tm UtcCalendar(std::time_t secs) {
  // gmtime_s refuses times before 1970; the calendar, weekdays included, repeats every 400 years.
  constexpr std::time_t k400Years = 146097LL * 86400;
  std::time_t cycles = 0;
  if (secs < 0) {
    cycles = -(secs / k400Years) + 1;  // division truncates toward zero: one more is past 1970
    secs += cycles * k400Years;
  }
  std::tm tm{};
  ::gmtime_s(&tm, &secs);
  tm.tm_year -= static_cast<int>(cycles * 400);
  return tm;
}

std::size_t PutZoneAbbreviation(char* out, std::size_t room, const std::tm& tm) {
  char name[128];
  const std::size_t length = std::strftime(name, sizeof name, "%Z", &tm);
  std::size_t written = 0;
  for (std::size_t i = 0; i < length && written < room; ++i) {
    if (name[i] >= 'A' && name[i] <= 'Z') out[written++] = name[i];
  }
  if (written > 0) return written;
  // No capitals ("+08"): the name as it is.
  const std::size_t whole = std::min(length, room);
  std::copy(name, name + whole, out);
  return whole;
}

std::int32_t LocalUtcOffsetSeconds(std::time_t secs) {
  // The local calendar read back as if it were UTC, less the instant: the zone's offset then.
  std::tm local = LocalCalendar(secs);
  return static_cast<std::int32_t>(::_mkgmtime(&local) - secs);
}

int DuplicateDescriptor(int fd) {
  const int copy = ::_dup(fd);
  if (copy < 0) return -1;
  // Descriptors 0-2 may be free (a program without a console): keep the copy above them.
  if (copy < 3) {
    const int higher = DuplicateDescriptor(fd);
    ::_close(copy);
    return higher;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(::_get_osfhandle(copy)), HANDLE_FLAG_INHERIT, 0);
  return copy;
}

int RedirectDescriptor(int from, int to) {
  std::fflush(nullptr);
  if (::_dup2(from, to) < 0) return -1;
  const DWORD standard = to == 1 ? STD_OUTPUT_HANDLE : to == 2 ? STD_ERROR_HANDLE : 0;
  if (standard != 0) ::SetStdHandle(standard, reinterpret_cast<HANDLE>(::_get_osfhandle(to)));
  return 0;
}

int SyncFileData(int fd) { return ::_commit(fd); }

bool IsTerminal(int fd) { return ::_isatty(fd) != 0; }

void PrepareConsole() {
  ::SetConsoleOutputCP(CP_UTF8);
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
}

std::optional<FileIdentity> FileIdentityAt(const std::string& path) {
  // Opening for no access reads the identity without keeping others from the file.
  HANDLE file = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool read = ::GetFileInformationByHandle(file, &info) != 0;
  ::CloseHandle(file);
  if (!read) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace toolkit::base
