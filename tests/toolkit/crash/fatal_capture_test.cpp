#include "toolkit/crash/fatal_capture.h"

#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "support/temp_dir.h"
#include "toolkit/base/paths.h"

namespace {

using toolkit::base::FileIsExists;

TEST(FatalCaptureTest, FatalDumpNameIsFolderExecutablePidAndDate) {
  EXPECT_EQ(toolkit::crash::LogFolder(), "log" + std::string(toolkit::base::PathSeparator));
  const std::string date = toolkit::crash::DumpDateText(toolkit::base::Now());
  ASSERT_EQ(date.size(), 8u);
  EXPECT_EQ(toolkit::crash::GetRecFatalFile("some/dir/"), "some/dir/" + toolkit::base::ExecutableName() + "-" +
                                                              std::to_string(test::CurrentProcessId()) + "-" + date +
                                                              "-fatal-dump.log");
}

// The child turns capture on, writes, turns it off, then repeats with its own path.
TEST(FatalCaptureTest, StderrGoesToTheDumpWhileOnAndBackToTheFirstSavedStreamAfter) {
  test::TempDir dir;
  test::ChildResult run = test::RunCrashChild("capture", dir.Path());
  ASSERT_TRUE(run.status.ExitedWith(0)) << run.status;

  EXPECT_EQ(run.out,
            "first: ok\n"
            "second: 已经开启！\n"
            "missing folder: open nofolder/x.log: No such file or directory\n"
            "own path: ok\n");
  EXPECT_EQ(test::ReadDump(run,
                           [&](const std::string& date) {
                             return dir.Path() + "/log/crash_child-" + std::to_string(run.pid) + "-" + date +
                                    "-fatal-dump.log";
                           }),
            "into dump\nvia stdio\n");
  EXPECT_EQ(toolkit::base::ReadFile(dir.Path() + "/own.log").first, "into own\n");
  EXPECT_FALSE(FileIsExists(dir.Path() + "/nofolder"));
  EXPECT_EQ(run.err, "back after first\nback after own\n");
}

}  // namespace
