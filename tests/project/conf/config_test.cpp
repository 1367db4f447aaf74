/*
 * Checks how the JSON configuration is searched for: the order of the candidate paths, which
 * existing file is used, what is logged for unreadable ones, and what ends up in the globals
 * AppConfig and LocalConfig. The fixture builds a temporary installation and makes its "work"
 * folder the current one, so relative candidates resolve there. Working folder, globals and logger
 * belong to the whole process, so SetUp resets them and these tests cannot run side by side in one
 * process.
 */
#include "project/conf/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/capture_logger.h"
#include "support/system_texts.h"
#include "support/temp_dir.h"
#include "toolkit/base/paths.h"
#include "toolkit/log/logger.h"

namespace project::conf {
namespace {

namespace fs = std::filesystem;
// Every line logged through the process-wide logger, as "LEVEL message".
std::vector<std::string> LoggedLines(const test::CaptureLogger& logger) {
  std::vector<std::string> lines;
  for (const test::CapturedLine& line : logger.Lines())
    lines.push_back(std::string(toolkit::log::LevelName(line.level)) + " " + line.message);
  return lines;
}

// Installs the capturing logger on the first call and keeps it for the rest of the process. Lines
// therefore pile up across tests until Clear is called.
test::CaptureLogger& Recorder() {
  static const std::shared_ptr<test::CaptureLogger> logger = [] {
    auto l = std::make_shared<test::CaptureLogger>();
    toolkit::log::SetLogger(l);
    return l;
  }();
  return *logger;
}

// A fake installation: an executable folder "bin" and a working folder "work" that the
// test runs in, restored afterwards.
class ConfigSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // In the first test this call also installs the logger, before any loading can log.
    Recorder().Clear();
    bin_ = tmp_.Path() + "/bin";
    work_ = tmp_.Path() + "/work";
    fs::create_directories(bin_ + "/config");
    fs::create_directories(work_ + "/config");
    // Must be read before the switch to work_, or TearDown would return to the temporary folder.
    saved_ = fs::current_path();
    fs::current_path(work_);
    // The loaders write these globals. NothingFoundLogsNothing relies on finding LocalConfig
    // empty.
    AppConfig = {};
    LocalConfig = {};
  }
  // Runs before tmp_ is destroyed, so the process has left the temporary folder by then.
  void TearDown() override { fs::current_path(saved_); }

  // Writes a configuration whose member "from" names the file.
  void Put(const std::string& path, const std::string& from) {
    // from goes into the JSON unescaped, so it must hold no quotes or backslashes; "app" gives
    // {"from":"app"}.
    std::ofstream(path) << R"({"from":")" << from << R"("})";
  }

  // "svc" plays the executable's name and bin_ its folder, so the result does not depend on the
  // test binary.
  std::vector<std::string> Candidates() const { return ConfigCandidates("svc", bin_); }

  test::TempDir tmp_;
  std::string bin_;
  std::string work_;
  fs::path saved_;
};

TEST_F(ConfigSearchTest, CandidatesInOrder) {
  // bin_ itself is built with "/", so the platform's separator is expected just where
  // ConfigCandidates joins the parts.
  const std::string sep(toolkit::base::PathSeparator);
  const std::vector<std::string> want = {
      "svc.config.json",
      bin_ + sep + "svc.config.json",
      bin_ + sep + "app.config.json",
      bin_ + sep + "config" + sep + "app.config.json",
      "config" + sep + "app.config.json",
      "app.config.json",
  };
  EXPECT_EQ(Candidates(), want);
}

TEST_F(ConfigSearchTest, FirstExistingCandidateWins) {
  // Files present (relative to the working folder, or under bin/) and the one that is used.
  struct Case {
    std::vector<std::string> present;
    std::string used;
  };
  // Across the rows each of the six candidates wins once. The winner is often listed after the
  // loser in present, so the order of writing the files cannot decide the result.
  const std::vector<Case> cases = {
      {{"app.config.json", "svc.config.json"}, "svc.config.json"},
      {{"app.config.json", "bin/app.config.json"}, "bin/app.config.json"},
      {{"bin/svc.config.json", "bin/app.config.json"}, "bin/svc.config.json"},
      {{"bin/config/app.config.json", "config/app.config.json"}, "bin/config/app.config.json"},
      {{"config/app.config.json", "app.config.json"}, "config/app.config.json"},
      {{"app.config.json"}, "app.config.json"},
  };
  for (const Case& c : cases) {
    for (const std::string& p : c.present) {
      // Names under bin/ are placed in the temporary installation; the others stay relative and
      // land in work_. The file's content is its own name, which shows below which one was read.
      Put(p.starts_with("bin/") ? tmp_.Path() + "/" + p : p, p);
    }
    project::json::SuperValue v = ReloadConfigFromCandidates(Candidates());
    EXPECT_EQ(v.StringByName("from", "none"), c.used);
    EXPECT_EQ(LocalConfig.Val(), v.Val());
    // Without this the svc.config.json of the first row would win in every later row.
    for (const std::string& p : c.present) fs::remove(p.starts_with("bin/") ? tmp_.Path() + "/" + p : p);
  }
}

TEST_F(ConfigSearchTest, MalformedCandidateIsLoggedAndSkipped) {
  // The colon between key and value is missing, which is what the parser's message below complains
  // about.
  std::ofstream("svc.config.json") << "{\"from\" \"x\"}";
  fs::create_directories(bin_ + "/svc.config.json");  // a folder counts as existing
  Put("app.config.json", "app");

  project::json::SuperValue v = ReloadConfigFromCandidates(Candidates());
  EXPECT_EQ(v.StringByName("from", "none"), "app");
  const std::string folderAsFile = bin_ + std::string(toolkit::base::PathSeparator) + "svc.config.json";
  // One error for each candidate that exists but cannot be used, in search order, then the
  // success. The three absent candidates in between leave no line.
  const std::vector<std::string> want = {
      "EROR 加载配置文件[svc.config.json]出现异常:解析在数据\"x\"}处发生错误：缺少键值分隔符：",
      "EROR 加载配置文件[" + folderAsFile + "]出现异常:" + test::FolderReadError(folderAsFile),
      "INFO 加载配置文件成功:app.config.json",
  };
  EXPECT_EQ(LoggedLines(Recorder()), want);
}

TEST_F(ConfigSearchTest, NothingFoundLogsNothing) {
  EXPECT_FALSE(ReloadConfigFromCandidates(Candidates()));
  EXPECT_FALSE(ReloadConfigFromLocalFromFile("absent.json"));
  EXPECT_TRUE(Recorder().Lines().empty());
  EXPECT_FALSE(LocalConfig);
}

TEST_F(ConfigSearchTest, LoadFromAnyWhereSetsBothConfigurations) {
  // The test binary's own folder holds no configuration, so the working folder's is used.
  Put("app.config.json", "work");
  project::json::SuperValue v = LoadConfigFromAnyWhere();
  EXPECT_EQ(v.StringByName("from", "none"), "work");
  EXPECT_EQ(AppConfig.Val(), v.Val());
  EXPECT_EQ(LocalConfig.Val(), v.Val());

  fs::remove("app.config.json");
  // A search that finds nothing empties both globals instead of keeping the values of the previous
  // load.
  EXPECT_FALSE(LoadConfigFromAnyWhere());
  EXPECT_FALSE(AppConfig);
  EXPECT_FALSE(LocalConfig);
}

TEST_F(ConfigSearchTest, FileNamedAfterTheExecutableWinsInTheWorkingFolder) {
  Put("app.config.json", "common");
  // ReloadConfigFromLocal is given no name, so the file has to carry the real name of the test
  // binary.
  Put(toolkit::base::ExecutableName() + ".config.json", "own");
  EXPECT_EQ(ReloadConfigFromLocal().StringByName("from", "none"), "own");
}

}  // namespace
}  // namespace project::conf
