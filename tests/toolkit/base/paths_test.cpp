/*
 * Checks the path helpers in two groups: functions that work on the text of a path alone, and
 * functions that look at or change the disk. The disk tests work inside a TempDir, so each starts
 * from an empty folder and leaves nothing behind. The test of the executable's folder reads the
 * running process instead, and so depends on how the test binary is named.
 */
#include "toolkit/base/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace toolkit::base {
namespace {

TEST(PathsTest, TextForms) {
  struct Case {
    const char* fn;
    const char* in;
    const char* want;
  };
  // ExtractFilePath also tidies the folder: "a//b/../c/x.log" loses its file name, then the double
  // slash and "b/..", leaving "a/c". For DeleteFileNameExt only a forward slash ends the search
  // for a dot: "a.b/name" is kept, while "log.d\name" is cut to "log". The last dot decides the
  // extension, so "a.b.c" gives "a.b" and ".hidden" gives an empty name.
  const Case cases[] = {
      {"ExtractFilePath", "C:\\apps\\conf\\x.json", "C:/apps/conf"},
      {"ExtractFilePath", "x.json", "."},
      {"ExtractFilePath", "a//b/../c/x.log", "a/c"},
      {"ExtractFilePath", "/x.log", "/"},
      {"ExtractFilePath", "log/%E.log", "log"},
      {"PathBase", "", "."},
      {"PathBase", "a/b//", "b"},
      {"PathBase", "a\\b\\", "b"},
      {"PathBase", "///", "/"},
      {"PathBase", "c:\\x/y.exe", "y.exe"},
      {"DeleteFileNameExt", "log/%E.log", "log/%E"},
      {"DeleteFileNameExt", "log.d\\name", "log"},
      {"DeleteFileNameExt", "a.b/name", "a.b/name"},
      {"DeleteFileNameExt", "noext", "noext"},
      {"ExtractFileNameWithOutPathAndExt", "C:\\apps/svc.exe", "svc"},
      {"ExtractFileNameWithOutPathAndExt", "a.b.c", "a.b"},
      {"ExtractFileNameWithOutPathAndExt", ".hidden", ""},
  };
  for (const Case& c : cases) {
    std::string fn = c.fn;
    // Whatever fn is not one of the three names compared here goes to
    // ExtractFileNameWithOutPathAndExt, so rows for a further function need a branch of their own.
    std::string got = fn == "ExtractFilePath"     ? ExtractFilePath(c.in)
                      : fn == "PathBase"          ? PathBase(c.in)
                      : fn == "DeleteFileNameExt" ? DeleteFileNameExt(c.in)
                                                  : ExtractFileNameWithOutPathAndExt(c.in);
    EXPECT_EQ(got, c.want) << c.fn << "(" << c.in << ")";
  }
}

TEST(PathsTest, ExecutableFolderIsAbsoluteFolderOfArg0) {
  const std::string& dir = GetExecuteFileDirectory();
  // Stops the test here on an empty text, for which back() below would be undefined.
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(std::filesystem::path(dir).is_absolute()) << dir;
  EXPECT_NE(dir.back(), '/');
  EXPECT_NE(dir.back(), '\\');
  EXPECT_TRUE(std::filesystem::exists(dir + "/" + PathBase(ProcessArg0())));
  // Fixed to the name of the test binary: renaming that binary means changing this text.
  EXPECT_EQ(ExecutableName(), "toolkit_base_test");
}

TEST(PathsTest, FilesOnDisk) {
  test::TempDir tmp;
  std::string nested = tmp.Path() + "/a/b/c";
  EXPECT_TRUE(ForceCreatePath(nested));
  EXPECT_TRUE(ForceCreatePath(nested));  // an existing folder is no failure
  EXPECT_TRUE(FileIsExists(nested));     // a folder counts as existing

  // False comes back although the parent folders exist afterwards, so this result cannot be read
  // as a failure to make them.
  EXPECT_FALSE(ForceCreateFilePath(tmp.Path() + "/x/y/file.log"));
  EXPECT_TRUE(FileIsExists(tmp.Path() + "/x/y"));

  // The unnamed stream closes at the end of the statement, which puts the content on disk before
  // ReadFile opens it.
  std::ofstream(tmp.Path() + "/f.txt") << "content";
  auto [data, err] = ReadFile(tmp.Path() + "/f.txt");
  EXPECT_FALSE(err);
  EXPECT_EQ(data, "content");

  auto [missing, missingErr] = ReadFile(tmp.Path() + "/none.txt");
  EXPECT_EQ(missingErr.Message(), "open " + tmp.Path() + "/none.txt: No such file or directory");

  // A missing path is an answer, not a failure: false comes with an empty error.
  EXPECT_EQ(PathExists(tmp.Path() + "/none.txt"), std::make_pair(false, Error()));
  EXPECT_EQ(PathExists(nested), std::make_pair(true, Error()));
  EXPECT_FALSE(ForceCreatePath(tmp.Path() + "/f.txt/sub"));  // a file in the way
}

TEST(PathsTest, FirstExistingPathTakesTheFirstThatExists) {
  test::TempDir tmp;
  const std::vector<std::string> candidates = {tmp.Path() + "/a.json", tmp.Path() + "/b.json", tmp.Path() + "/c.json"};
  struct Case {
    const char* what;
    std::vector<int> files;    // candidates written as files
    std::vector<int> folders;  // candidates made as folders
    // An index into candidates, like the numbers in files and folders; empty when no path is
    // expected.
    std::optional<int> want;
  };
  const Case cases[] = {
      {"none exists", {}, {}, std::nullopt},
      {"the second exists", {1}, {}, 1},
      {"a later one does not matter", {1, 2}, {}, 1},
      {"a folder named like a candidate counts", {1}, {0}, 0},
  };
  for (const Case& c : cases) {
    // Clears what the previous case left; remove_all takes files and folders alike and accepts a
    // path that does not exist.
    for (const std::string& path : candidates) std::filesystem::remove_all(path);
    for (int i : c.files) std::ofstream(candidates[i]) << "{}";
    for (int i : c.folders) std::filesystem::create_directory(candidates[i]);
    EXPECT_EQ(FirstExistingPath(candidates), c.want ? std::optional(candidates[*c.want]) : std::nullopt) << c.what;
  }
  EXPECT_EQ(FirstExistingPath({}), std::nullopt);
}

}  // namespace
}  // namespace toolkit::base
