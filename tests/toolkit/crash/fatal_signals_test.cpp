#include "toolkit/crash/fatal_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "child_process.h"
#include "support/temp_dir.h"

namespace {

struct FatalCase {
  const char* scenario;
  int signal;
  const char* header;  // the report's first line
  const char* frame;   // the failing function, as the named call stack shows it
};

class FatalSignalTest : public testing::TestWithParam<FatalCase> {};

TEST_P(FatalSignalTest, ReportWithCallStackLandsInTheFatalDumpAndTheProcessDiesAsBefore) {
  const FatalCase& c = GetParam();
  test::TempDir dir;
  test::ChildResult run = test::RunCrashChild(c.scenario, dir.Path(), test::SignalChildEnv());
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status << "\n" << run.err;
  EXPECT_EQ(WTERMSIG(run.status), c.signal);

  const std::string dump = test::ReadDump(run, [&](const std::string& date) {
    return dir.Path() + "/log/crash_child-" + std::to_string(run.pid) + "-" + date + "-fatal-dump.log";
  });
  const std::string header = std::string("\n") + c.header + ", pid " + std::to_string(run.pid) + ", thread ";
  EXPECT_EQ(dump.rfind(header, 0), 0u) << dump;
  // First the raw frames, written without allocating: the binary and an offset each.
  const std::size_t raw = dump.find("\nraw frames:\n");
  ASSERT_NE(raw, std::string::npos) << dump;
  const std::size_t named = dump.find("\ncall stack:\n", raw);
  ASSERT_NE(named, std::string::npos) << dump;
  EXPECT_NE(dump.substr(raw, named - raw).find("crash_child("), std::string::npos) << dump;
  // Then the frames by name, with the source file where the binary has debug information.
  const std::size_t frame = dump.find(std::string("# ") + c.frame + " ", named);
  ASSERT_NE(frame, std::string::npos) << dump;
#ifdef CRASH_CHILD_HAS_DEBUG_INFO
  const std::string frameLine = dump.substr(frame, dump.find('\n', frame) - frame);
  EXPECT_NE(frameLine.find(" at "), std::string::npos) << frameLine;
  EXPECT_NE(frameLine.find("/crash_child.cpp:"), std::string::npos) << frameLine;
#endif
  // One report only, even when the report's own abort follows.
  EXPECT_EQ(dump.find("fatal error:", 2), std::string::npos) << dump;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FatalSignalTest,
    testing::Values(FatalCase{"segv", SIGSEGV, "fatal error: signal SIGSEGV (segmentation violation) at address 0x0",
                              "DereferenceNull()"},
                    FatalCase{"abort", SIGABRT, "fatal error: signal SIGABRT (abort)", "AbortNow()"},
                    FatalCase{"terminate", SIGABRT, "fatal error: terminate called after throwing: nobody catches this",
                              "ThrowFromThread()"}),
    [](const testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.scenario); });

}  // namespace
