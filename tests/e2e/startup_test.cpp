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
  const std::optional<test::ExitStatus> status = service.Wait(e2e::kRunEnds);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ExitedWith(0)) << *status;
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
  const std::optional<test::ExitStatus> status = service.Wait(e2e::kRunEnds);
  ASSERT_TRUE(status);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
  EXPECT_TRUE(status->ExitedWith(0)) << *status;
  // Without log.xml the application logger prints every record on standard output.
  EXPECT_NE(service.Stdout().find("加载配置文件成功:device-ingest.config.json"), std::string::npos) << service.Stdout();
}

}  // namespace
