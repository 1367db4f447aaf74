/*
 * Checks when BufferedFile passes bytes on to the file and how it reports errors. The tests use
 * tiny buffers and read the file back after each step, so the exact split between written and held
 * bytes shows.
 */
#include "toolkit/log/buffered_file.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "toolkit/log/log_test_util.h"

namespace toolkit::log {
namespace {

TEST(BufferedFileTest, KeepsBytesUntilTheBufferIsFull) {
  test::TempDir dir;
  const std::string path = dir.Path() + "/f";
  auto [file, err] = BufferedFile::OpenAppend(path, 8);
  ASSERT_FALSE(err);
  EXPECT_FALSE(file->Write("abc"));
  EXPECT_FALSE(file->Write("defg"));
  // 3 + 4 = 7 bytes are below the size of 8, so nothing has been written.
  EXPECT_EQ(test::Slurp(path), "");
  EXPECT_FALSE(file->Write("hij"));  // fills the buffer to 8, writes it, keeps "ij"
  EXPECT_EQ(test::Slurp(path), "abcdefgh");
  EXPECT_FALSE(file->Write("0123456789"));  // more than the free room: fills, writes, keeps the rest
  // The held "ij" leaves room for six bytes: "012345" completes the second block of 8, and "6789"
  // waits for Close.
  EXPECT_EQ(test::Slurp(path), "abcdefghij012345");
  file->Close();
  EXPECT_EQ(test::Slurp(path), "abcdefghij0123456789");
}

TEST(BufferedFileTest, FirstWriteErrorSticks) {
  auto [file, err] = BufferedFile::OpenAppend("/dev/full", 16);  // every write fails: no space
  ASSERT_FALSE(err) << err.Message();
  // These 15 bytes stay below 16, so the failing device isn't touched before Flush.
  EXPECT_FALSE(file->Write("fits the buffer"));
  const toolkit::base::Error flushErr = file->Flush();
  EXPECT_EQ(flushErr.Message(), "write /dev/full: No space left on device");
  // One byte would fit an empty buffer, yet the stored error comes back: a file that failed once
  // accepts nothing more.
  EXPECT_EQ(file->Write("x"), flushErr);
  EXPECT_EQ(file->Flush(), flushErr);
  file->Close();
}

TEST(BufferedFileTest, OpenErrorNamesThePath) {
  auto [file, err] = BufferedFile::OpenAppend("/nonexistent-folder/f.log", 16);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(err.Message(), "open /nonexistent-folder/f.log: No such file or directory");
}

}  // namespace
}  // namespace toolkit::log
