// Runs crash_child with a scenario in a folder and collects what it left behind.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"
#include "toolkit/base/paths.h"
#include "toolkit/crash/fatal_capture.h"

namespace test {

struct ChildResult {
  long pid = 0;
  ExitStatus status;                  // the child is given a minute, then killed
  std::string out;                    // its standard output
  std::string err;                    // its standard error as handed to it (before any capture)
  std::string dateBefore, dateAfter;  // local dates around the run, for dump file names
};

// Environment for a child whose own fatal signal handlers must run instead of the sanitizers'.
inline std::vector<std::string> SignalChildEnv() {
  const char* opts = "handle_segv=0:handle_abort=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
  return {std::string("ASAN_OPTIONS=") + opts, std::string("TSAN_OPTIONS=") + opts,
          std::string("UBSAN_OPTIONS=") + opts};
}

inline ChildResult RunCrashChild(const std::string& scenario, const std::string& folder,
                                 const std::vector<std::string>& env = {}) {
  ChildResult result;
  result.dateBefore = toolkit::crash::DumpDateText(toolkit::base::Now());
  {
    Process child(CRASH_CHILD_PATH, folder, {scenario, folder}, env);
    result.pid = child.Pid();
    if (std::optional<ExitStatus> status = child.Wait(std::chrono::minutes(1))) result.status = *status;
  }
  result.dateAfter = toolkit::crash::DumpDateText(toolkit::base::Now());
  result.out = Process::ReadAll(folder + "/stdout.txt");
  result.err = Process::ReadAll(folder + "/stderr.txt");
  return result;
}

// The content of the first existing file among the names made from each of the run's dates.
template <class NameOf>
std::string ReadDump(const ChildResult& run, NameOf nameOf) {
  for (const std::string& date : {run.dateBefore, run.dateAfter}) {
    auto [data, err] = toolkit::base::ReadFile(nameOf(date));
    if (!err) return data;
  }
  return "<missing>";
}

}  // namespace test
