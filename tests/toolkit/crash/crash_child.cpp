// The child program of the crash tests: crash_child <scenario> <folder>.
// It changes into folder, runs the scenario and exits 0, unless the scenario ends the
// process on purpose. The test reads what the scenario left in folder and on the
// descriptors it was given.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "toolkit/base/any.h"
#include "toolkit/base/platform.h"
#include "toolkit/base/stdio.h"
#include "toolkit/crash/fatal_capture.h"
#include "toolkit/crash/fatal_signals.h"
#include "toolkit/crash/panic.h"
#include "toolkit/crash/recover.h"

using toolkit::base::WriteStdout;

// Outside the anonymous namespace so that their names are exported and show in the report.
__attribute__((noinline, no_sanitize("null"))) void DereferenceNull() {
  volatile int* volatile p = nullptr;
  *p = 1;
}

// Called through a pointer so that the call is not the function's last instruction and
// the return address still lies inside it.
__attribute__((noinline)) void AbortNow() {
  void (*volatile abortFn)() = std::abort;
  abortFn();
  WriteStdout("abort returned\n");
}

__attribute__((noinline)) void ThrowFromThread() { throw std::runtime_error("nobody catches this"); }

namespace {
namespace crash = toolkit::crash;

// Reports a step's error text (or "ok") on standard output.
void Report(std::string_view step, const toolkit::base::Error& err) {
  WriteStdout(std::string(step) + ": " + (err ? err.Message() : "ok") + "\n");
}

// Capture on, off, on again with an explicit path, off; stderr lines mark each phase.
void Capture() {
  Report("first", crash::SetFatalRec(""));
  toolkit::base::WriteStderr("into dump\n");
  std::fputs("via stdio\n", stderr);
  Report("second", crash::SetFatalRec(""));
  crash::DeferFatalRec();
  toolkit::base::WriteStderr("back after first\n");
  Report("missing folder", crash::SetFatalRec("nofolder/x.log"));
  Report("own path", crash::SetFatalRec("own.log"));
  toolkit::base::WriteStderr("into own\n");
  crash::DeferFatalRec();
  toolkit::base::WriteStderr("back after own\n");
  crash::DeferFatalRec();  // already off: nothing happens
}

void PanicThreads() {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([i] { crash::PanicHandler(toolkit::base::Any("boom " + std::to_string(i))); });
  for (std::thread& t : threads) t.join();
}

void Recovered() {
  crash::SpawnFunc([] { throw std::out_of_range("bad index 7"); }).join();
  crash::SpawnFunc([] { throw 42; }).join();
  bool completed = crash::RunRecovered([] {});
  WriteStdout(completed ? "completed\n" : "not completed\n");
}

void ThrowUncaught() { std::thread(ThrowFromThread).join(); }

}  // namespace

int main(int argc, char** argv) {
  toolkit::base::PrepareConsole();  // as the service does: on Windows, bytes written untranslated
  if (argc != 3 || ::chdir(argv[2]) != 0) return 2;
  const std::string_view scenario = argv[1];
  if (scenario == "capture") {
    Capture();
  } else if (scenario == "panic-threads") {
    PanicThreads();
  } else if (scenario == "panic-once") {
    crash::PanicHandler(toolkit::base::Any("boom"));
  } else if (scenario == "recovered") {
    Recovered();
  } else if (scenario == "segv" || scenario == "abort" || scenario == "terminate") {
    crash::InstallFatalSignalHandlers();
    if (crash::SetFatalRec("")) return 3;
    if (scenario == "segv") DereferenceNull();
    if (scenario == "abort") AbortNow();
    ThrowUncaught();
  } else {
    return 2;
  }
  return 0;
}
