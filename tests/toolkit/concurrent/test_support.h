// Helpers for the concurrency tests: waiting for a condition, and running a scenario in a
// child process with its own working folder (for code that writes dump files there).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "toolkit/base/paths.h"
#include "toolkit/crash/fatal_capture.h"

namespace test {

// Reports why a child scenario failed; returns false for the scenario to return.
inline bool Fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return false;
}

// The content of this process's numbered failure dump in the working folder ("" if none).
inline std::string ReadFailureDump(int number) {
  const toolkit::base::TimePoint now = toolkit::base::Now();
  const std::string name = toolkit::crash::LogFolder() + toolkit::base::ExecutableName() + "-" +
                           std::to_string(CurrentProcessId()) + "-" + std::to_string(number) + "-" +
                           toolkit::crash::DumpDateText(now) + "-dump.log";
  return toolkit::base::ReadFile(name).first;
}

// Runs scenario in a fresh copy of this test binary (gtest's re-executing death-test
// style) inside a temporary working folder; passes when it returns true. The scenario
// reports what went wrong on standard error.
inline void ExpectInChildProcess(const std::function<bool()>& scenario) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool ok = false;
        {
          TempDir dir;
          std::error_code ec;
          std::filesystem::current_path(dir.Path(), ec);
          if (!ec) ok = scenario();
          std::filesystem::current_path("/", ec);
        }
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace test
