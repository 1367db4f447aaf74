#include "toolkit/crash/panic.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

#include "child_process.h"
#include "support/temp_dir.h"
#include "toolkit/base/paths.h"

namespace {

bool ExitedCleanly(const test::ChildResult& run) { return run.status.ExitedWith(0); }

#ifdef _WIN32
// Windows names no frame: its call stacks give module and address ("0x... in <module>"),
// which addr2line names from the .exe's debug information.
constexpr const char* kPanicHandlerFrame = "crash_child.exe";
// Opening a file below a file is "not found" there.
constexpr const char* kNotAFolder = "No such file or directory";
#else
constexpr const char* kPanicHandlerFrame = "PanicHandler";
constexpr const char* kNotAFolder = "Not a directory";
#endif

std::string FailureDump(const test::TempDir& dir, const test::ChildResult& run, int number) {
  return test::ReadDump(run, [&](const std::string& date) {
    return dir.Path() + "/log/crash_child-" + std::to_string(run.pid) + "-" + std::to_string(number) + "-" + date +
           "-dump.log";
  });
}

std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(PanicHandlerTest, ConcurrentFailuresGetNumbersFromOneUpwardsAndAFileEach) {
  test::TempDir dir;
  test::ChildResult run = test::RunCrashChild("panic-threads", dir.Path());
  ASSERT_TRUE(ExitedCleanly(run)) << run.status;

  std::set<std::string> failures;
  for (int number = 1; number <= 8; ++number) {
    const std::string dump = FailureDump(dir, run, number);
    ASSERT_EQ(dump.front(), '[') << number << ": " << dump;
    // "[YYYY-MM-DD hh:mm:ss]:boom N\r\n========\r\n" and the call stack.
    ASSERT_EQ(dump.substr(20, 2), "]:") << dump;
    const std::size_t end = dump.find("\r\n========\r\n");
    ASSERT_NE(end, std::string::npos) << dump;
    failures.insert(dump.substr(22, end - 22));
    EXPECT_NE(dump.find(kPanicHandlerFrame, end), std::string::npos) << dump;
#if defined(CRASH_CHILD_HAS_DEBUG_INFO) && !defined(_WIN32)
    // Demangled names with their source files and lines.
    EXPECT_NE(dump.find("# toolkit::crash::PanicHandler(toolkit::base::Any const&) at ", end), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("/toolkit/crash/panic.cpp:", end), std::string::npos) << dump;
#endif
  }
  EXPECT_EQ(failures,
            (std::set<std::string>{"boom 0", "boom 1", "boom 2", "boom 3", "boom 4", "boom 5", "boom 6", "boom 7"}));
  EXPECT_EQ(FailureDump(dir, run, 9), "<missing>");

  EXPECT_EQ(CountOf(run.out,
                    "存储异常到文件:  " + toolkit::crash::LogFolder() + "crash_child-" + std::to_string(run.pid) + "-"),
            8u);
  EXPECT_EQ(CountOf(run.out, "has error\nboom "), 8u);
  EXPECT_EQ(CountOf(run.out, "\ndebug stack output:\n"), 8u);
  EXPECT_EQ(run.err, "");
}

TEST(PanicHandlerTest, UnopenableDumpIsReportedInThreeLinesOnStderr) {
  test::TempDir dir;
  std::ofstream(dir.Path() + "/log") << "a file where the log folder should be";
  test::ChildResult run = test::RunCrashChild("panic-once", dir.Path());
  ASSERT_TRUE(ExitedCleanly(run)) << run.status;

  const std::string expectedStart =
      "存储异常文件失败: open " + toolkit::crash::LogFolder() + "crash_child-" + std::to_string(run.pid) + "-1-";
  EXPECT_EQ(run.err.rfind(expectedStart, 0), 0u) << run.err;
  const std::size_t second =
      run.err.find(std::string("-dump.log: ") + kNotAFolder + "\n捕捉到的异常: boom\n异常堆栈信息: ");
  ASSERT_NE(second, std::string::npos) << run.err;
  EXPECT_NE(run.err.find(kPanicHandlerFrame, second), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
}

TEST(PanicHandlerTest, RoutinesRecordWhatEscapesThem) {
  test::TempDir dir;
  test::ChildResult run = test::RunCrashChild("recovered", dir.Path());
  ASSERT_TRUE(ExitedCleanly(run)) << run.status;

  EXPECT_NE(FailureDump(dir, run, 1).find("]:bad index 7\r\n"), std::string::npos);
  EXPECT_NE(FailureDump(dir, run, 2).find("]:panic: exception of unknown type\r\n"), std::string::npos);
  EXPECT_NE(run.out.find("completed\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("not completed"), std::string::npos) << run.out;
}

}  // namespace
