// Windows: an unhandled-exception filter stands for the fatal signals. Faults (access
// violation, division by zero, illegal instruction, stack overflow, ...) are reported with
// their exception code, abort with SIGABRT as on POSIX, then the process ends with the
// exception's code as its exit code, without Windows Error Reporting's dialog.
#include <windows.h>

#include <atomic>
#include <boost/stacktrace.hpp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "toolkit/base/format.h"
#include "toolkit/base/stdio.h"
#include "toolkit/crash/fatal_signals.h"

namespace toolkit::crash {
namespace {

using toolkit::base::Sprintf;

constexpr int kMaxFrames = 128;
// Room left on a thread's stack for the report of its own stack overflow.
constexpr ULONG kStackGuarantee = 64 * 1024;

const char* ExceptionMeaning(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "access violation";
    case EXCEPTION_IN_PAGE_ERROR:
      return "in-page error";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION:
      return "privileged instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "integer division by zero";
    case EXCEPTION_INT_OVERFLOW:
      return "integer overflow";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
      return "floating-point division by zero";
    case EXCEPTION_FLT_INVALID_OPERATION:
      return "floating-point invalid operation";
    case EXCEPTION_STACK_OVERFLOW:
      return "stack overflow";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return "misaligned data";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
      return "array bounds exceeded";
    default:
      return "unhandled exception";
  }
}

// "module+0xoffset [0xaddress]", enough for addr2line on the module.
std::string RawFrame(void* address) {
  HMODULE module = nullptr;
  char path[MAX_PATH] = "?";
  if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(address), &module) != 0) {
    ::GetModuleFileNameA(module, path, sizeof path);
  }
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  const auto base = reinterpret_cast<std::uintptr_t>(module);
  return Sprintf("%s+0x%x [0x%x]\n", path, static_cast<std::uint64_t>(at - base), static_cast<std::uint64_t>(at));
}

// Writes the header with pid and thread, the raw frames, then the frames as PanicHandler
// writes them. Runs at most once: a fault while reporting ends the process unreported.
void WriteReport(const std::string& header) {
  static std::atomic<bool> reporting{false};
  if (reporting.exchange(true)) return;
  toolkit::base::WriteStderr(
      Sprintf("%s, pid %d, thread %d\nraw frames:\n", header, ::GetCurrentProcessId(), ::GetCurrentThreadId()));
  void* frames[kMaxFrames];
  const USHORT n = ::RtlCaptureStackBackTrace(0, kMaxFrames, frames, nullptr);
  for (USHORT i = 0; i < n; ++i) toolkit::base::WriteStderr(RawFrame(frames[i]));
  toolkit::base::WriteStderr("call stack:\n");
  const boost::stacktrace::stacktrace trace(0, kMaxFrames);
  std::size_t index = 0;
  for (const boost::stacktrace::frame& frame : trace) {
    toolkit::base::WriteStderr((index < 10 ? " " : "") + std::to_string(index) + "# " +
                               boost::stacktrace::to_string(frame) + "\n");
    ++index;
  }
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD& record = *info->ExceptionRecord;
  WriteReport(Sprintf("\nfatal error: exception 0x%08X (%s) at address 0x%x", record.ExceptionCode,
                      ExceptionMeaning(record.ExceptionCode),
                      reinterpret_cast<std::uintptr_t>(record.ExceptionAddress)));
  // Ends the process with the exception code, as Windows would, minus the error dialog.
  return EXCEPTION_EXECUTE_HANDLER;
}

void OnAbort(int) {
  WriteReport("\nfatal error: signal SIGABRT (abort)");
  std::signal(SIGABRT, SIG_DFL);
  std::_Exit(3);  // abort's exit code on Windows
}

void OnTerminate() {
  std::string header = "\nfatal error: terminate called";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      header += std::string(" after throwing: ") + e.what();
    } catch (...) {
      header += " after throwing an exception of unknown type";
    }
  }
  WriteReport(header);
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

void InstallFatalSignalHandlers() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  ULONG guarantee = kStackGuarantee;
  ::SetThreadStackGuarantee(&guarantee);
  // No "the program has stopped working" dialog: a service has nobody to click it.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(OnUnhandledException);
  std::signal(SIGABRT, OnAbort);
  std::set_terminate(OnTerminate);
}

}  // namespace toolkit::crash
