// The few operating-system calls that differ between Windows and POSIX, behind one interface.
// platform_posix.cpp and platform_windows.cpp implement it; the rest of the code uses the C
// runtime's descriptors (open, write, close, dup2), which both platforms have.
//
// Errors: functions returning a descriptor give -1 with errno set; the others do not fail.
// Thread safety: any thread, but RedirectDescriptor and PrepareConsole, which change what the
// whole process writes to, are for start-up and shutdown on the main thread.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace toolkit::base {

// Flags for ::open that every descriptor of the system gets: not inherited by child
// processes, and on Windows bytes written as they are (no line-end translation).
#ifdef _WIN32
inline constexpr int kOpenPrivate = O_NOINHERIT | O_BINARY;
#else
inline constexpr int kOpenPrivate = O_CLOEXEC;
#endif

// The path the process was started with: its first command-line argument.
std::string ProcessArgument0();

// The operating system's identifier of the calling thread.
std::uint64_t CurrentThreadId();

// Processors the process may run on, at least 1: its CPU affinity (taskset, a
// container's cpuset, systemd's CPUAffinity=, Windows' start /affinity), which the count of
// the machine's processors ignores. Thread counts are sized by it.
int UsableCores();

// Broken-down local and UTC time of secs.
std::tm LocalCalendar(std::time_t secs);
std::tm UtcCalendar(std::time_t secs);
// Writes the local zone's abbreviation at tm ("CST") into out, at most room bytes; returns
// the bytes written. Windows knows only the zone's name ("China Standard Time"): its capitals.
std::size_t PutZoneAbbreviation(char* out, std::size_t room, const std::tm& tm);
// Seconds east of UTC of the local zone at secs (daylight saving included).
std::int32_t LocalUtcOffsetSeconds(std::time_t secs);

// A duplicate of fd numbered 3 or higher, not inherited by child processes.
int DuplicateDescriptor(int fd);

// Makes from also descriptor to (1 or 2 for the standard streams), stdio flushed first. On
// Windows the process's standard handle follows (SetStdHandle), so output of code that writes
// to the handle rather than the descriptor lands there too. -1 with errno on failure.
int RedirectDescriptor(int from, int to);

// Waits until what was written through fd (any descriptor of the file) is on stable storage,
// with the size and whatever else reading it back needs: fdatasync, or _commit on Windows.
// 0, or -1 with errno.
int SyncFileData(int fd);

// True when fd is a terminal (a console window on Windows).
bool IsTerminal(int fd);

// Windows: the console shows UTF-8 (the logs' Chinese texts) and the standard streams write
// bytes untranslated. Nothing elsewhere.
void PrepareConsole();

// Which file is at a path (device and file number), to tell whether the file a program has
// open is still the one found there; nothing when the path names no file.
struct FileIdentity {
  std::uint64_t device;
  std::uint64_t file;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> FileIdentityAt(const std::string& path);

}  // namespace toolkit::base
