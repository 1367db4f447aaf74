// A child process for tests: a program run in a working folder, its standard output and
// standard error sent to files there ("stdout.txt", "stderr.txt"), asked to stop or reload
// as an operator asks the service, killed, or waited for with a deadline. The destructor
// kills a child still running. A child leaves no core file.
//
// POSIX: fork/exec; Stop sends SIGTERM, Reload SIGHUP, Kill SIGKILL.
// Windows: CreateProcess (no console); Stop and Reload set the service's named events
// "device-ingest-stop-<pid>" and "device-ingest-reload-<pid>", which it makes only when its
// configuration switches them on; Kill is TerminateProcess.
// Errors: the constructor throws std::runtime_error when the program cannot be started (on
// POSIX a program that cannot be executed exits with 127 instead).
// Thread safety: one thread at a time.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace test {

// How a child ended.
struct ExitStatus {
  bool exited = false;     // it ended by itself (exit or return from main), not by a signal
  unsigned long code = 0;  // its exit code when exited; on Windows the whole code (an exception's: 0xC0000005)
  int signal = 0;          // POSIX: the signal that ended it

  bool ExitedWith(unsigned long expected) const { return exited && code == expected; }
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

// This process's id, as the system numbers it (the number in dump file names).
long CurrentProcessId();

class Process {
 public:
  // Runs program (argv[0] = program) with args in folder; env entries ("NAME=value") replace
  // inherited ones of the same name or are added.
  Process(const std::string& program, const std::string& folder, std::vector<std::string> args = {},
          std::vector<std::string> env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  long Pid() const { return pid_; }
  // The service's graceful stop and certificate reload; false when the request could not be
  // delivered (Windows: the event is not there).
  bool Stop() const;
  bool Reload() const;
  // Ends the child at once.
  void Kill() const;

  // Waits for the child to end; its status, or nothing when it still runs at the deadline.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds deadline);

  std::string Stdout() const { return ReadAll(folder_ + "/stdout.txt"); }
  std::string Stderr() const { return ReadAll(folder_ + "/stderr.txt"); }

  static std::string ReadAll(const std::string& path);

 private:
  std::string folder_;
  long pid_ = -1;
#ifdef _WIN32
  void* handle_ = nullptr;  // the process's HANDLE
#endif
  std::optional<ExitStatus> status_;  // once it has ended
};

}  // namespace test
