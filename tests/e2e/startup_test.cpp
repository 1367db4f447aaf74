// The service binary's start-up and shutdown paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "e2e/ingest_service.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

TEST(StartupTest, NoConfigurationWritesTheMessageToStandardErrorAndExitsZero) {
  test::TempDir dir;
  test::Process service(INGEST_BINARY, dir.Path());
  int status = 0;
  ASSERT_TRUE(service.Wait(std::chrono::seconds(10), status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Crash capture is on, so standard error is the fatal dump file under log/.
  std::string dump = e2e::FatalDump(dir.Path());
  ASSERT_FALSE(dump.empty());
  EXPECT_EQ(test::Process::ReadAll(dump), "缺少配置文件app.config.json");
  EXPECT_EQ(service.Stderr(), "");
}

TEST(StartupTest, ConfigurationWithoutAddressEndsAfterThePause) {
  test::TempDir dir;
  std::ofstream(dir.Path() + "/device-ingest.config.json") << R"({"sid-offset": 5})";
  auto start = std::chrono::steady_clock::now();
  test::Process service(INGEST_BINARY, dir.Path());
  int status = 0;
  ASSERT_TRUE(service.Wait(std::chrono::seconds(10), status));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Without log.xml the application logger prints every record on standard output.
  EXPECT_NE(service.Stdout().find("加载配置文件成功:device-ingest.config.json"), std::string::npos) << service.Stdout();
}

}  // namespace
