/*
 * Runs CheckRotateFile against real files in a temporary folder, then reads the folder back to see
 * which numbered copy holds which content. A failed rename between two numbered copies is only
 * counted and printed to standard error, while a failed rename of the current file comes back in
 * the returned Error. FdCapture therefore surrounds the calls that are expected to print, and
 * Restore runs before the text is compared.
 */
#include "toolkit/log/rotate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/system_texts.h"
#include "support/temp_dir.h"
#include "toolkit/log/fd_capture.h"
#include "toolkit/log/log_test_util.h"

namespace toolkit::log {
namespace {

namespace fs = std::filesystem;

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

class RotateTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // dir must stay declared above path: members are initialised in declaration order, and path
  // reads dir.
  const std::string path = dir.Path() + "/a.log";
};

TEST_F(RotateTest, NothingAtPathChangesNothing) {
  WriteFile(path + ".1", "1");
  EXPECT_FALSE(CheckRotateFile(path));
  EXPECT_EQ(test::Slurp(path + ".1"), "1");
  EXPECT_FALSE(fs::exists(path + ".2"));
}

TEST_F(RotateTest, HundredNumberedFilesMoveUpAndTheLastIsReplaced) {
  WriteFile(path, "current");
  // Each file holds its own number, so after the shift copy n must read n - 1: .100 reads 99 and
  // the old 100 is gone.
  for (int n = 1; n <= 100; ++n) WriteFile(path + "." + std::to_string(n), std::to_string(n));
  EXPECT_FALSE(CheckRotateFile(path));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(test::Slurp(path + ".1"), "current");
  for (int n = 2; n <= 100; ++n) EXPECT_EQ(test::Slurp(path + "." + std::to_string(n)), std::to_string(n - 1)) << n;
  EXPECT_FALSE(fs::exists(path + ".101"));
}

TEST_F(RotateTest, FailedRenamesAreCountedAndReportedOnce) {
  WriteFile(path, "current");
  // The gaps around .3 and .99 must not count as failures: errcnt is 1, from .99 onto .100 alone.
  WriteFile(path + ".3", "3");
  WriteFile(path + ".99", "99");
  fs::create_directories(path + ".100/x");  // a file cannot replace a folder that holds something
  test::FdCapture stderrCapture(2);
  EXPECT_FALSE(CheckRotateFile(path));
  stderrCapture.Restore();
  EXPECT_TRUE(std::regex_match(
      stderrCapture.Text(), std::regex("\\[[-0-9 :]{19}\\]CheckRotateFile, errcnt:1, last err:rename " + path + ".99 " +
                                       path + ".100: " + test::kRenameOntoFolder + "\r\n")))
      << stderrCapture.Text();
  EXPECT_EQ(test::Slurp(path + ".1"), "current");
  EXPECT_EQ(test::Slurp(path + ".4"), "3");
}

TEST_F(RotateTest, FailedFinalRenameIsReturned) {
  WriteFile(path, "current");
  // Every target is now a filled folder, so the 99 moves from .99 down to .1 fail first, then the
  // move of the log itself.
  for (int n = 1; n <= 100; ++n) fs::create_directories(path + "." + std::to_string(n) + "/x");
  test::FdCapture stderrCapture(2);
  toolkit::base::Error err = CheckRotateFile(path);
  stderrCapture.Restore();
  EXPECT_EQ(err.Message(),
            "CheckRotateFile Rename: rename " + path + " " + path + ".1: " + test::kRenameOntoFolder + "\n");
  EXPECT_NE(stderrCapture.Text().find("CheckRotateFile, errcnt:99, last err:"), std::string::npos);
  EXPECT_EQ(test::Slurp(path), "current");
}

}  // namespace
}  // namespace toolkit::log
