// The service binary short of descriptors: flooded with silent connections beyond its
// descriptor limit, it still serves a good client and still opens new log files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "e2e/ingest_service.h"
#include "e2e/test_database.h"

namespace {

using e2e::IngestService;
using e2e::TestDatabase;

// Whether a file of folder/log whose name ends with suffix (a regular expression) holds text
// within a few seconds; the logger writes in the background.
bool LogFileGets(const std::string& folder, const std::string& suffix, const std::string& text) {
  const std::regex name(".*" + suffix);
  for (int attempt = 0; attempt < 250; ++attempt) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/log", ignored)) {
      if (std::regex_match(entry.path().filename().string(), name) &&
          test::Process::ReadAll(entry.path().string()).find(text) != std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(DescriptorReserveTest, AFloodOfSilentConnectionsLeavesRoomForClientsAndLogFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "the service is held to 128 descriptors by prlimit (RLIMIT_NOFILE), which has no counterpart "
                  "on Windows";
#endif
  IngestService service;
  std::string reason;
  std::unique_ptr<TestDatabase> db = TestDatabase::Make(e2e::AllBackends()[0], service.Folder(), reason);
  ASSERT_TRUE(db) << reason;
  ASSERT_FALSE(db->ApplySchema());
  service.WriteDatasourceFile(db->DatasourceFile());
  // Each record type gets a file of its own, opened when its first record comes.
  std::ofstream(service.Folder() + "/log.xml") << R"(<logging>
  <filter enabled="true"><type>file</type><level>INFO</level>
    <property name="filename">log/%E.log</property>
    <property name="format">[%L] %M</property></filter>
</logging>)";
  // 128 descriptors in all, so the default connection cap is what keeps the reserve.
  ASSERT_TRUE(service.Start({"/usr/bin/prlimit", "--nofile=128:128", "--"})) << service.Logs();

  std::vector<std::unique_ptr<test::HttpClient>> silent;
  for (int i = 0; i < 400; ++i)
    silent.push_back(std::make_unique<test::HttpClient>(service.Port(), false, std::chrono::seconds(1)));

  // Served within a few seconds, not after the silent ones' 120-second read time-out.
  test::HttpClient good(service.Port(), false, std::chrono::seconds(3));
  auto stored = good.Do("POST", e2e::kIngestPath, e2e::DataBody("0010:a\nt:1\nh:2"));
  ASSERT_TRUE(stored) << good.LastError() << service.Logs();
  EXPECT_EQ(stored->body, R"({"code":0})");

  // A database fault now logs the first record of type "DB": its file must still open.
  ASSERT_FALSE(db->Exec("DROP TABLE device_rt"));
  test::HttpClient refused(service.Port(), false, std::chrono::seconds(3));
  auto unavailable = refused.Do("POST", e2e::kIngestPath, e2e::DataBody("0010:a\nt:1\nh:2"));
  ASSERT_TRUE(unavailable) << refused.LastError();
  EXPECT_EQ(unavailable->body, R"({"code":503})");
  EXPECT_TRUE(LogFileGets(service.Folder(), "-DB.log", "err:")) << service.Logs();
  EXPECT_TRUE(LogFileGets(service.Folder(), "[0-9].log", "http.max-connections")) << service.Logs();
}

}  // namespace
