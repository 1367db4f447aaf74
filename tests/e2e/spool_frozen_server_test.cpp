// A PostgreSQL server that falls silent right after it committed, with the spool on: as a
// network cut between the service and the server looks. The group whose COMMIT answer never
// comes waits out the database time-outs and is spooled marked (its rows may be in the table);
// every later group goes to the spool at once, without waiting for the silent server, while
// one a second tries it again. Then the service is killed, started again on the server
// itself, and drains the spool: the committed group is found in the table and not stored
// again, so every acknowledged request is stored once, and no other.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "e2e/ingest_service.h"
#include "e2e/marked_requests.h"
#include "e2e/test_database.h"
#include "support/pg_cluster.h"
#include "support/pg_cut_proxy.h"
#include "support/wait.h"
#include "toolkit/db/sql.h"

namespace {

using namespace std::chrono_literals;

constexpr int kDbTimeout = 2;  // seconds

class SpoolFrozenServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    cluster_ = test::PgCluster::Make(reason);
    if (!cluster_) GTEST_SKIP() << reason;
    const toolkit::base::Error err = e2e::ApplyPostgresSchema(cluster_->Connstring());
    ASSERT_FALSE(err) << err.Message();
  }

  void StartService(const std::string& connstring) {
    service_.WriteDatasourceFile(e2e::DatasourceFile("main", "postgres", connstring));
    service_.WriteAppConfig(
        R"("metrics-path":"/metrics")",
        R"("ingest":{"spool-path":"spool.db"},"service":{"db-timeout":)" + std::to_string(kDbTimeout) + "}");
    ASSERT_TRUE(service_.Start()) << service_.Logs();
  }

  double Metric(const std::string& name) { return service_.Metric(name).value_or(-1); }

  std::unique_ptr<test::PgCluster> cluster_;
  e2e::IngestService service_;
  e2e::MarkedRequests requests_;
};

TEST_F(SpoolFrozenServerTest, ASilentServerIsOutlastedAndItsLastCommitIsNotStoredTwice) {
  test::PgCutProxy proxy(cluster_->Port());
  ASSERT_NE(proxy.Port(), 0);
  ASSERT_NO_FATAL_FAILURE(StartService("host=127.0.0.1 port=" + std::to_string(proxy.Port()) +
                                       " dbname=postgres user=svc sslmode=disable gssencmode=disable"));
  {
    e2e::MarkedLoad load(requests_, service_.Port(), 8);
    ASSERT_TRUE(test::WaitUntil([&] { return requests_.Count(0) >= 50; }, 30s)) << service_.Logs();
    proxy.Arm(test::PgCutProxy::Cut::kFallSilent);
    ASSERT_TRUE(test::WaitUntil([&] { return proxy.Cuts() == 1; }, 10s));
    // The groups after the silent one must not each wait the time-outs out: in the seconds
    // those take for one group, many go to the spool.
    ASSERT_TRUE(test::WaitUntil([&] { return Metric("ingest_spooled_requests_total") >= 200; }, 6 * kDbTimeout * 1s))
        << Metric("ingest_spooled_requests_total") << " requests spooled\n"
        << service_.Logs();
    load.Stop();
  }
  EXPECT_EQ(requests_.Count(503), 0) << service_.Logs();
  EXPECT_EQ(requests_.Count(-1), 0);

  // What the spool holds is on disk: a kill loses none of it. The next start reaches the
  // server itself.
  service_.Running().Kill();
  ASSERT_TRUE(service_.Running().Wait(10s));
  ASSERT_NO_FATAL_FAILURE(StartService(cluster_->Connstring()));
  ASSERT_TRUE(test::WaitUntil([&] { return Metric("ingest_spool_requests") == 0; }, 30s))
      << Metric("ingest_spool_requests") << " requests still spooled\n"
      << service_.Logs();
  // The silent group's requests were committed before the silence: found, not stored again.
  EXPECT_GE(Metric("ingest_spool_dropped_total"), 1) << service_.Logs();

  auto [db, err] = toolkit::db::Open("postgres", cluster_->Connstring());
  ASSERT_FALSE(err) << err.Message();
  const e2e::StoredTally tally = e2e::TallyStored(*db, requests_);
  (void)db->Close();
  EXPECT_EQ(tally.queryError, "");
  EXPECT_EQ(tally.acknowledgedMissing + tally.acknowledgedNotOnce + tally.storedInPart + tally.storedUnacknowledged +
                tally.strangers,
            0)
      << testing::PrintToString(tally.faults);
  std::printf("%d requests acknowledged, %.0f through the spool, %.0f found stored before forwarding\n",
              tally.acknowledged,
              Metric("ingest_spool_forwarded_requests_total") + Metric("ingest_spool_dropped_total"),
              Metric("ingest_spool_dropped_total"));
}

}  // namespace
