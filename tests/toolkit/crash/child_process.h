// Runs crash_child with a scenario in a folder and collects what it left behind.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "toolkit/base/paths.h"
#include "toolkit/crash/fatal_capture.h"

namespace test {

struct ChildResult {
  int pid = 0;
  int status = 0;                     // as from waitpid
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
  const std::string outPath = folder + "/child.out", errPath = folder + "/child.err";
  std::vector<std::string> argStore = {CRASH_CHILD_PATH, scenario, folder};
  std::vector<char*> args;
  for (std::string& a : argStore) args.push_back(a.data());
  args.push_back(nullptr);
  // The given entries replace inherited ones of the same name.
  std::vector<std::string> envStore = env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& own : env) replaced = replaced || own.rfind(name, 0) == 0;
    if (!replaced) envStore.push_back(entry);
  }
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  ChildResult result;
  result.dateBefore = toolkit::crash::DumpDateText(toolkit::base::Now());
  result.pid = ::fork();
  if (result.pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    struct rlimit noCore {
      0, 0
    };
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::waitpid(result.pid, &result.status, 0);
  result.dateAfter = toolkit::crash::DumpDateText(toolkit::base::Now());
  result.out = toolkit::base::ReadFile(outPath).first;
  result.err = toolkit::base::ReadFile(errPath).first;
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
