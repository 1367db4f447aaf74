// Power cuts under load on the embedded database. The service stores into a SQLite file on a
// filesystem that throws away whatever was not made durable when the cut comes
// (support/powercut_fs.h). Each round starts the service, lets collectors post marked readings,
// kills the service at a random moment and cuts the power at once. The file, as the machine
// would find it after the cut, must pass SQLite's integrity check and hold every request ever
// acknowledged, once. With the opt-out (synchronous=normal) the same rounds must show a loss:
// a harness that never sees one would prove nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "e2e/ingest_service.h"
#include "e2e/marked_requests.h"
#include "support/powercut_fs.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "toolkit/db/sql.h"

namespace {

using namespace std::chrono_literals;

constexpr int kCollectors = 8;
constexpr int kRounds = 20;
// Requests of 40 readings, and cuts after up to 1500 of them: the larger rounds take the log
// through the checkpoints that copy it into the database file and start it over.
constexpr int kReadingsPerRequest = 40;
constexpr int kMostAcknowledgedBeforeACut = 1500;
constexpr const char* kDatabase = "/ingest.db";

class PowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    if (!test::PowerCutFs::Mount(backing_.Path(), reason)) GTEST_SKIP() << reason;
    std::ifstream schema(std::string(INGEST_SOURCE_DIR) + "/conf/schema/sqlite.sql");
    const std::string text((std::istreambuf_iterator<char>(schema)), std::istreambuf_iterator<char>());
    auto [db, err] = toolkit::db::Open("sqlite3", backing_.Path() + kDatabase);
    ASSERT_FALSE(err = db->Exec(text).second) << err.Message();
    (void)db->Close();
    const unsigned seed = std::random_device{}();
    random_.seed(seed);
    RecordProperty("seed", static_cast<int>(seed));
  }

  // One round with the service's connection string given query ("" or "?synchronous=normal"):
  // the tally of every request so far, read from the file after the cut; integrity the
  // integrity check's answer.
  e2e::StoredTally CutUnderLoad(const std::string& query, std::string& integrity) {
    std::string reason;
    std::unique_ptr<test::PowerCutFs> fs = test::PowerCutFs::Mount(backing_.Path(), reason);
    if (!fs) {
      ADD_FAILURE() << reason;
      return {};
    }
    service_.WriteDatasourceFile(
        e2e::DatasourceFile("main", "sqlite3", "file:" + fs->MountPoint() + kDatabase + query));
    if (!service_.Start()) {
      ADD_FAILURE() << service_.Logs();
      return {};
    }
    {
      e2e::MarkedLoad load(requests_, service_.Port(), kCollectors);
      const int cutAfter =
          requests_.Count(0) + std::uniform_int_distribution<int>(1, kMostAcknowledgedBeforeACut)(random_);
      EXPECT_TRUE(test::WaitUntil([&] { return requests_.Count(0) >= cutAfter; }, 60s)) << service_.Logs();
      service_.Running().Kill();
      EXPECT_TRUE(service_.Running().Wait(10s));
      EXPECT_TRUE(fs->Cut());
    }
    fs.reset();
    auto [db, err] = toolkit::db::Open("sqlite3", backing_.Path() + kDatabase);
    auto [rows, checkErr] = db->Query("PRAGMA integrity_check");
    integrity = checkErr ? checkErr.Message() : rows.at(0).at(0).DefaultText();
    e2e::StoredTally tally = e2e::TallyStored(*db, requests_);
    (void)db->Close();
    return tally;
  }

  test::TempDir backing_;
  e2e::IngestService service_;
  e2e::MarkedRequests requests_{0, kReadingsPerRequest};
  std::mt19937 random_;
};

TEST_F(PowerCutTest, EveryAcknowledgedRequestSurvivesACutOnce) {
  e2e::StoredTally tally;
  for (int round = 1; round <= kRounds && !HasFailure(); ++round) {
    SCOPED_TRACE("cut " + std::to_string(round));
    std::string integrity;
    tally = CutUnderLoad("", integrity);
    EXPECT_EQ(integrity, "ok");
    EXPECT_EQ(tally.queryError, "");
    EXPECT_EQ(tally.acknowledgedMissing + tally.acknowledgedNotOnce + tally.storedInPart, 0)
        << testing::PrintToString(tally.faults);
    // Only requests in flight at a kill may be stored unanswered: one a collector a cut.
    EXPECT_LE(tally.storedUnacknowledged, kCollectors * round);
    EXPECT_EQ(tally.strangers, 0);
  }
  std::printf("%d cuts, %d requests acknowledged, none lost; %d stored unanswered\n", kRounds, tally.acknowledged,
              tally.storedUnacknowledged);
}

TEST_F(PowerCutTest, WithoutSyncedCommitsACutLosesAcknowledgedRequests) {
  int round = 0;
  e2e::StoredTally tally;
  while (round < kRounds && tally.acknowledgedMissing == 0 && !HasFailure()) {
    SCOPED_TRACE("cut " + std::to_string(++round));
    std::string integrity;
    tally = CutUnderLoad("?synchronous=normal", integrity);
    EXPECT_EQ(integrity, "ok") << "synchronous=normal may lose commits but not the file";
    EXPECT_EQ(tally.acknowledgedNotOnce + tally.storedInPart + tally.strangers, 0)
        << testing::PrintToString(tally.faults);
  }
  EXPECT_GT(tally.acknowledgedMissing, 0) << "no loss in " << round << " cuts: the harness cannot show one";
  std::printf("synchronous=normal: %d of %d acknowledged requests lost after %d cuts\n", tally.acknowledgedMissing,
              tally.acknowledged, round);
}

}  // namespace
