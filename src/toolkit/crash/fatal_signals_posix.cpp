#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/stacktrace.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "toolkit/base/stdio.h"
#include "toolkit/crash/fatal_signals.h"

namespace toolkit::crash {
namespace {

constexpr int kMaxFrames = 128;
// Longer than reading the debug information of a large binary takes.
constexpr unsigned kNamingLimitSecs = 10;

// A fixed-size text built without allocation, so it can be used inside a signal handler.
class SafeText {
 public:
  SafeText& Add(const char* text) {
    while (*text != '\0' && len_ < sizeof buf_) buf_[len_++] = *text++;
    return *this;
  }
  SafeText& AddDecimal(std::uint64_t v) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0 && len_ < sizeof buf_) buf_[len_++] = digits[--n];
    return *this;
  }
  SafeText& AddHex(std::uintptr_t v) {
    Add("0x");
    char digits[2 * sizeof v];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (n > 0 && len_ < sizeof buf_) buf_[len_++] = digits[--n];
    return *this;
  }
  void WriteTo(int fd) const {
    std::size_t done = 0;
    while (done < len_) {
      ssize_t n = ::write(fd, buf_ + done, len_ - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  char buf_[1024];
  std::size_t len_ = 0;
};

struct FatalSignal {
  int number;
  const char* name;
  const char* meaning;
};

constexpr FatalSignal kFatalSignals[] = {
    {SIGSEGV, "SIGSEGV", "segmentation violation"},
    {SIGBUS, "SIGBUS", "bus error"},
    {SIGFPE, "SIGFPE", "floating-point exception"},
    {SIGILL, "SIGILL", "illegal instruction"},
    {SIGABRT, "SIGABRT", "abort"},
};

void RestoreDefault(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
}

// The signal the failing process is to die by, for the naming time-out.
std::atomic<int> g_dyingBy{0};

// Naming took too long: most likely the failure left a lock held that naming needs. Die by
// the failure's signal (default action by now, blocked while its handler runs) as planned.
void OnNamingTimeout(int) {
  SafeText().Add("(naming the frames timed out)\n").WriteTo(2);
  const int sig = g_dyingBy.load();
  sigset_t dying;
  sigemptyset(&dying);
  sigaddset(&dying, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &dying, nullptr);
  ::raise(sig);
}

// Names, source files and lines of the frames, a line each as it is made. Reading debug
// information allocates and takes locks, which a signal handler must not: the raw frames
// are on disk by now, every fatal signal is back to its default action so that a fault in
// here ends the process instead of reporting again, and an alarm ends it by dyingBy should
// naming hang.
void WriteNamedStack(int dyingBy) {
  for (const FatalSignal& s : kFatalSignals) RestoreDefault(s.number);
  g_dyingBy.store(dyingBy);
  struct sigaction timeout {};
  timeout.sa_handler = OnNamingTimeout;
  timeout.sa_flags = SA_ONSTACK;
  sigemptyset(&timeout.sa_mask);
  ::sigaction(SIGALRM, &timeout, nullptr);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
  ::alarm(kNamingLimitSecs);

  SafeText().Add("call stack:\n").WriteTo(2);
  try {
    const boost::stacktrace::stacktrace trace(0, kMaxFrames);
    std::size_t index = 0;
    for (const boost::stacktrace::frame& frame : trace) {
      std::string line = (index < 10 ? " " : "") + std::to_string(index) + "# " + boost::stacktrace::to_string(frame);
      line += '\n';
      toolkit::base::WriteFd(2, line);
      ++index;
    }
  } catch (...) {
    // Out of memory: the raw frames above have to do.
  }
  ::alarm(0);
}

// Writes the header with pid and thread, the raw frames (async-signal-safe: "binary(symbol+
// offset) [address]", enough for addr2line), then the named frames.
void WriteReport(SafeText& header, int dyingBy) {
  header.Add(", pid ").AddDecimal(static_cast<std::uint64_t>(::getpid()));
  header.Add(", thread ").AddDecimal(static_cast<std::uint64_t>(::syscall(SYS_gettid)));
  header.Add("\nraw frames:\n").WriteTo(2);
  void* frames[kMaxFrames];
  int n = ::backtrace(frames, kMaxFrames);
  ::backtrace_symbols_fd(frames, n, 2);
  WriteNamedStack(dyingBy);
}

void OnFatalSignal(int sig, siginfo_t* info, void*) {
  const int savedErrno = errno;
  SafeText header;
  header.Add("\nfatal error: signal ");
  const FatalSignal* known = nullptr;
  for (const FatalSignal& s : kFatalSignals)
    if (s.number == sig) known = &s;
  if (known != nullptr)
    header.Add(known->name).Add(" (").Add(known->meaning).Add(")");
  else
    header.AddDecimal(static_cast<std::uint64_t>(sig));
  if (sig != SIGABRT) header.Add(" at address ").AddHex(reinterpret_cast<std::uintptr_t>(info->si_addr));
  WriteReport(header, sig);
  // Die by the default action (restored above): pending until this handler returns, so a
  // fault that would repeat and a signal sent from outside end the process alike.
  ::raise(sig);
  errno = savedErrno;
}

void OnTerminate() {
  SafeText header;
  header.Add("\nfatal error: terminate called");
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      header.Add(" after throwing: ").Add(e.what());
    } catch (...) {
      header.Add(" after throwing an exception of unknown type");
    }
  }
  WriteReport(header, SIGABRT);  // also restores SIGABRT's default: abort must not report again
  std::abort();
}

}  // namespace

void InstallFatalSignalHandlers() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;

  // backtrace loads its unwinder on first use, which allocates: do it now, not in a handler.
  void* warmUp[1];
  ::backtrace(warmUp, 1);

  static char altStack[64 * 1024];
  stack_t stack{};
  stack.ss_sp = altStack;
  stack.ss_size = sizeof altStack;
  ::sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = OnFatalSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const FatalSignal& s : kFatalSignals) ::sigaction(s.number, &action, nullptr);

  std::set_terminate(OnTerminate);
}

}  // namespace toolkit::crash
