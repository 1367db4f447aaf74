// Power cuts while the spool keeps every request. Datasource main is a PostgreSQL server that
// nobody listens for, so each request the service acknowledges is in the spool, a SQLite file
// on a filesystem that throws away whatever was not made durable when the cut comes
// (support/powercut_fs.h). Each round starts the service again at once on the spool the last
// cut left, lets collectors post marked readings, kills the service at a random moment and
// cuts the power at once. The spool, as the machine would find it, must pass SQLite's integrity check
// and hold every request ever acknowledged, once, each request with exactly its rows. With the
// opt-out (synchronous=normal) the same rounds must show a loss: a harness that never sees one
// would prove nothing. Then a service on a reachable server drains the cut spool: the table
// holds each acknowledged request once.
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
#include "e2e/test_database.h"
#include "support/pg_cluster.h"
#include "support/powercut_fs.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "toolkit/db/sql.h"

namespace {

using namespace std::chrono_literals;
using toolkit::base::Error;

constexpr int kCollectors = 4;
constexpr int kReadingsPerRequest = 10;
// Cuts after up to 1500 acknowledged requests: the larger rounds take the log through the
// checkpoints that copy it into the file and start it over, in a second or two.
constexpr int kMostAcknowledgedBeforeACut = 1500;
constexpr const char* kSpool = "/spool.db";

// What the spool file holds after a cut.
struct FoundSpool {
  std::string integrity;     // PRAGMA integrity_check's answer
  std::string inconsistent;  // rows of no request, or a request whose row count is not its rows'
  e2e::StoredTally tally;
};

class SpoolPowerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    if (!test::PowerCutFs::Mount(backing_.Path(), reason)) GTEST_SKIP() << reason;
    const unsigned seed = std::random_device{}();
    random_.seed(seed);
    RecordProperty("seed", static_cast<int>(seed));
  }

  bool StartService(const std::string& spoolPath, const std::string& mainConnstring) {
    service_.WriteDatasourceFile(e2e::DatasourceFile("main", "postgres", mainConnstring));
    service_.WriteAppConfig(R"("metrics-path":"/metrics")",
                            R"("ingest":{"spool-path":")" + spoolPath + R"("},"service":{"db-timeout":2})");
    return service_.Start();
  }

  // One round on the spool the previous rounds left, cut under load; the spool's path is a
  // "file:" URI with query ("" or "?synchronous=normal"). False when the round could not be run.
  bool CutUnderLoad(const std::string& query) {
    std::string reason;
    std::unique_ptr<test::PowerCutFs> fs = test::PowerCutFs::Mount(backing_.Path(), reason);
    if (!fs) {
      ADD_FAILURE() << reason;
      return false;
    }
    if (!StartService("file:" + fs->MountPoint() + kSpool + query, nowhere_)) {
      ADD_FAILURE() << service_.Logs();
      return false;
    }
    e2e::MarkedLoad load(requests_, service_.Port(), kCollectors);
    const int cutAfter =
        requests_.Count(0) + std::uniform_int_distribution<int>(1, kMostAcknowledgedBeforeACut)(random_);
    EXPECT_TRUE(test::WaitUntil([&] { return requests_.Count(0) >= cutAfter; }, 30s)) << service_.Logs();
    service_.Running().Kill();
    EXPECT_TRUE(service_.Running().Wait(10s));
    EXPECT_TRUE(fs->Cut());
    load.Stop();
    return true;
  }

  // The spool file as a machine would find it after the cut.
  FoundSpool ReadSpool() {
    FoundSpool found;
    auto [db, err] = toolkit::db::Open("sqlite3", backing_.Path() + kSpool);
    if (err) {
      found.integrity = err.Message();
      return found;
    }
    auto [check, checkErr] = db->Query("PRAGMA integrity_check");
    found.integrity = checkErr ? checkErr.Message() : check.at(0).at(0).DefaultText();
    auto [odd, oddErr] = db->Query(
        "SELECT (SELECT count(*) FROM spool_rows WHERE fseq NOT IN (SELECT fseq FROM spool_requests)),"
        " (SELECT count(*) FROM spool_requests r WHERE frows <> (SELECT count(*) FROM spool_rows w"
        " WHERE w.fseq = r.fseq))");
    if (oddErr) {
      found.inconsistent = oddErr.Message();
    } else if (odd.at(0).at(0).DefaultText() != "0" || odd.at(0).at(1).DefaultText() != "0") {
      found.inconsistent = odd[0][0].DefaultText() + " rows of no request, " + odd[0][1].DefaultText() +
                           " requests whose row count is not their rows'";
    }
    // The tally reads device_rt: here, a view of the spooled rows on the file's one connection
    // (the driver keeps one), which the file itself never holds.
    if (Error viewErr = db->Exec("CREATE TEMP VIEW device_rt AS SELECT fval1 FROM spool_rows").second) {
      found.tally.queryError = viewErr.Message();
    } else {
      found.tally = e2e::TallyStored(*db, requests_);
    }
    (void)db->Close();
    return found;
  }

  // Rounds of cuts, each checked.
  void CutRounds(int rounds) {
    for (int round = 1; round <= rounds && !HasFailure(); ++round) {
      SCOPED_TRACE("cut " + std::to_string(round));
      if (!CutUnderLoad("")) return;
      const FoundSpool found = ReadSpool();
      EXPECT_EQ(found.integrity, "ok");
      EXPECT_EQ(found.inconsistent, "");
      const e2e::StoredTally& tally = found.tally;
      EXPECT_EQ(tally.queryError, "");
      EXPECT_EQ(tally.acknowledgedMissing + tally.acknowledgedNotOnce + tally.storedInPart, 0)
          << testing::PrintToString(tally.faults) << "\n"
          << service_.Logs();
      // Only requests in flight at a kill may be kept unanswered: one a collector a cut.
      EXPECT_LE(tally.storedUnacknowledged, kCollectors * round);
      EXPECT_EQ(tally.strangers, 0);
      // Nothing but the spool could take them.
      EXPECT_EQ(requests_.Count(503), 0) << service_.Logs();
      acknowledged_ = tally.acknowledged;
      keptUnanswered_ = tally.storedUnacknowledged;
    }
  }

  test::TempDir backing_;  // the spool's folder as the disk holds it
  e2e::IngestService service_;
  e2e::MarkedRequests requests_{0, kReadingsPerRequest};
  // A PostgreSQL server nobody listens for.
  const std::string nowhere_ = "host=127.0.0.1 port=" + std::to_string(e2e::FreePort()) + " dbname=ingest user=svc";
  std::mt19937 random_;
  int acknowledged_ = 0;
  int keptUnanswered_ = 0;
};

TEST_F(SpoolPowerCutTest, EveryAcknowledgedRequestSurvivesACutInTheSpoolOnce) {
  constexpr int kRounds = 5;
  CutRounds(kRounds);
  std::printf("%d cuts, %d requests acknowledged into the spool, none lost; %d kept unanswered\n", kRounds,
              acknowledged_, keptUnanswered_);
}

TEST_F(SpoolPowerCutTest, WithoutSyncedCommitsACutLosesAcknowledgedRequests) {
  constexpr int kMostRounds = 20;
  int round = 0;
  FoundSpool found;
  while (round < kMostRounds && found.tally.acknowledgedMissing == 0 && !HasFailure()) {
    SCOPED_TRACE("cut " + std::to_string(++round));
    if (!CutUnderLoad("?synchronous=normal")) return;
    found = ReadSpool();
    EXPECT_EQ(found.integrity, "ok") << "synchronous=normal may lose commits but not the file";
    EXPECT_EQ(found.inconsistent, "");
    EXPECT_EQ(found.tally.acknowledgedNotOnce + found.tally.storedInPart + found.tally.strangers, 0)
        << testing::PrintToString(found.tally.faults);
  }
  EXPECT_GT(found.tally.acknowledgedMissing, 0) << "no loss in " << round << " cuts: the harness cannot show one";
  std::printf("synchronous=normal: %d of %d acknowledged requests lost after %d cuts\n",
              found.tally.acknowledgedMissing, found.tally.acknowledged, round);
}

// The cut spool, forwarded by a service that reaches the database, stores each request once:
// the acknowledged ones and those kept unanswered, nothing in part.
TEST_F(SpoolPowerCutTest, ACutSpoolDrainsIntoTheDatabaseOnce) {
  std::string reason;
  const std::unique_ptr<test::PgCluster> cluster = test::PgCluster::Make(reason);
  if (!cluster) GTEST_SKIP() << reason;
  const Error schemaErr = e2e::ApplyPostgresSchema(cluster->Connstring());
  ASSERT_FALSE(schemaErr) << schemaErr.Message();

  constexpr int kRounds = 2;
  CutRounds(kRounds);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(StartService(backing_.Path() + kSpool, cluster->Connstring())) << service_.Logs();
  ASSERT_TRUE(test::WaitUntil([&] { return service_.Metric("ingest_spool_requests") == 0.0; }, 60s))
      << service_.Metric("ingest_spool_requests").value_or(-1) << " requests still spooled\n"
      << service_.Logs();
  auto [db, err] = toolkit::db::Open("postgres", cluster->Connstring());
  ASSERT_FALSE(err) << err.Message();
  const e2e::StoredTally tally = e2e::TallyStored(*db, requests_);
  (void)db->Close();
  EXPECT_EQ(tally.queryError, "");
  EXPECT_EQ(tally.acknowledgedMissing + tally.acknowledgedNotOnce + tally.storedInPart, 0)
      << testing::PrintToString(tally.faults);
  EXPECT_EQ(tally.storedUnacknowledged, keptUnanswered_) << "what the spool kept unanswered, stored once";
  EXPECT_EQ(tally.strangers, 0);
  EXPECT_EQ(service_.Metric("ingest_spool_forwarded_requests_total").value_or(-1),
            tally.acknowledged + keptUnanswered_);
  std::printf("%d cuts, %d requests acknowledged into the spool and %d kept unanswered, each stored once\n", kRounds,
              tally.acknowledged, keptUnanswered_);
}

}  // namespace
