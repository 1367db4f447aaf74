/*
 * Checks how the application logger picks its configuration and what it does without a usable one.
 * The tests pass CreateAppLoggerFrom a list of paths inside a temporary folder, log through the
 * free functions, which reach the logger just made, and look at the captured descriptors or the
 * log file. Output appears on another thread's schedule, so tests that expect a line wait for it
 * before restoring a descriptor or closing the logger.
 */
#include "toolkit/log/app_logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

#include "support/temp_dir.h"
#include "toolkit/base/paths.h"
#include "toolkit/log/fd_capture.h"
#include "toolkit/log/log_test_util.h"

namespace toolkit::log {
namespace {

using test::Slurp;
using test::WaitUntil;

TEST(AppLoggerTest, CandidatesBesideTheExecutableFirst) {
  const auto candidates = AppLogConfigCandidates();
  EXPECT_EQ(candidates[0],
            toolkit::base::GetExecuteFileDirectory() + std::string(toolkit::base::PathSeparator) + "log.xml");
  EXPECT_EQ(candidates[1], "log.xml");
}

TEST(AppLoggerTest, WithoutConfigurationEveryRecordGoesToTheConsole) {
  test::TempDir dir;
  test::FdCapture stdoutCapture(1);
  auto logger = CreateAppLoggerFrom({dir.Path() + "/a/log.xml", dir.Path() + "/b/log.xml"});
  EXPECT_EQ(&Logger(), logger.get());
  toolkit::log::Infof("温度 %d", 21);
  // Level 0 with an empty type and text still makes a line: the layout leaves two spaces between
  // [LV0] and the source.
  logger->Msgf("", 0, Where::current(), "", {});
  ASSERT_TRUE(WaitUntil([&] {
    const std::string text = stdoutCapture.Text();
    // Both records end in \r\n, so two newlines mean both lines are complete; restoring earlier
    // could send the rest to the real stdout.
    return std::count(text.begin(), text.end(), '\n') == 2;
  }));
  stdoutCapture.Restore();
  logger->Close();
  const std::string stamp = "\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\S+\\] ";
  EXPECT_TRUE(std::regex_match(
      stdoutCapture.Text(), std::regex(stamp + "\\[INFO\\] 温度 21 \\(app_logger_test\\.TestBody:\\d+\\)\r\n" + stamp +
                                       "\\[LV0\\]  \\(app_logger_test\\.TestBody:\\d+\\)\r\n")))
      << stdoutCapture.Text();
}

TEST(AppLoggerTest, OnlyTheFirstConfigurationFoundIsRead) {
  test::TempDir dir;
  auto configure = [&](const std::string& name) {
    std::filesystem::create_directories(dir.Path() + "/" + name);
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(dir.Path() + "/" + name + "/log.xml")
        << "<logging><filter><type>file</type><level>DEBUG</level><property name=\"filename\">" << dir.Path() << "/"
        << name << ".log</property></filter></logging>";
    return dir.Path() + "/" + name + "/log.xml";
  };
  // Both files exist before the call, so a missing second.log shows that the second configuration
  // was passed over and not merely absent.
  auto logger = CreateAppLoggerFrom({configure("first"), configure("second")});
  toolkit::log::Warnf("hello");
  ASSERT_TRUE(WaitUntil([&] { return !Slurp(dir.Path() + "/first.log").empty(); }));
  logger->Close();
  EXPECT_NE(Slurp(dir.Path() + "/first.log").find("[WARN] hello"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/second.log"));
}

TEST(AppLoggerTest, UnreadableConfigurationLeavesALoggerWithoutWriters) {
  test::TempDir dir;
  // The element is never closed, so the file is found but can't be parsed.
  std::ofstream(dir.Path() + "/log.xml") << "<logging>";
  test::FdCapture stderrCapture(2);
  test::FdCapture stdoutCapture(1);
  auto logger = CreateAppLoggerFrom({dir.Path() + "/log.xml", "log.xml"});
  toolkit::log::Errf("nowhere");
  logger->Close();
  stderrCapture.Restore();
  // Both descriptors are put back before the checks, because a failed expectation prints to stdout
  // and would otherwise land in the capture.
  stdoutCapture.Restore();
  EXPECT_TRUE(stderrCapture.Text().starts_with("LoadConfiguration: Error: Could not parse XML configuration in \"" +
                                               dir.Path() + "/log.xml\": "))
      << stderrCapture.Text();
  EXPECT_EQ(stdoutCapture.Text(), "");
}

}  // namespace
}  // namespace toolkit::log
