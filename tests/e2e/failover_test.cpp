// PostgreSQL failover under load, the way docs/scale-out.md has it: a primary and a hot standby
// streaming from it that every commit waits for (synchronous_standby_names), the service's
// datasource naming both hosts with target_session_attrs=read-write, and collectors that
// resend each request with its Idempotency-Key until it is acknowledged. The primary crashes
// (SIGKILL) and the standby is promoted; or, the standby listed first (skipped while it is
// read-only), the primary is made read-only and the standby promoted, a switchover that leaves
// the service's connections to the old primary open. Either way the service follows by itself
// within its database time-out, and the new primary holds every request's readings once. With
// the spool on (app/spool.h), the crash costs no 503 at all: what the service cannot store
// until the promotion waits in the spool and drains into the new primary.
//
// The clusters are the test's own (support/pg_cluster.h). The figures measured (the gap
// between the promotion and the first acknowledgement after it, the 503 replies before and
// after it) are printed; checked are only a generous bound on the gap and that the refusals
// stop once the service acknowledges again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "e2e/ingest_service.h"
#include "e2e/keyed_collectors.h"
#include "e2e/keyed_requests.h"
#include "e2e/test_database.h"
#include "support/http_client.h"
#include "support/pg_cluster.h"
#include "support/wait.h"
#include "toolkit/db/sql.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::KeyedCollectors;

constexpr std::chrono::seconds kDbTimeout{3};

long long Milliseconds(Clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A primary with a synchronous standby, and the shipped schema on both.
class FailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    primary_ = test::PgCluster::Make(reason, {"synchronous_standby_names=*"});
    if (!primary_) GTEST_SKIP() << reason;
    // A promotion asked while the standby waits to retry its lost primary was seen to wait
    // for that, wal_retrieve_retry_interval (5 s by default).
    standby_ = test::PgCluster::MakeStandby(*primary_, reason, {"wal_retrieve_retry_interval=100ms"});
    if (!standby_) GTEST_SKIP() << reason;
    auto [db, err] = toolkit::db::Open("postgres", primary_->Connstring());
    // Until the standby streams, every commit on the primary waits for it.
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          auto [rows, queryErr] = db->Query("SELECT 1 FROM pg_stat_replication WHERE sync_state = 'sync'");
          return !queryErr && !rows.empty();
        },
        30s))
        << "the standby does not stream synchronously";
    (void)db->Close();
    ASSERT_FALSE(err = e2e::ApplyPostgresSchema(primary_->Connstring())) << err.Message();
  }

  // The service on both clusters, in the order given; with a spool in its folder when asked.
  void StartService(const test::PgCluster& first, const test::PgCluster& second, bool spool = false) {
    const std::string connstring = "host=127.0.0.1,127.0.0.1 port=" + std::to_string(first.Port()) + "," +
                                   std::to_string(second.Port()) +
                                   " dbname=postgres user=svc target_session_attrs=read-write";
    service_.WriteDatasourceFile(e2e::DatasourceFile("main", "postgres", connstring));
    std::string top = R"("service":{"db-timeout":)" + std::to_string(kDbTimeout.count()) + "}";
    if (spool) top += R"(,"ingest":{"spool-path":")" + service_.Folder() + R"(/spool.db"})";
    service_.WriteAppConfig(R"("metrics-path":"/metrics")", top);
    ASSERT_TRUE(service_.Start()) << service_.Logs();
  }

  // 8 collectors; every unkeyedEvery-th request of each without a key (0: none).
  static KeyedCollectors::Options Collectors(int unkeyedEvery = 0) {
    KeyedCollectors::Options options;
    options.requestTimeout = 5 * kDbTimeout;
    options.unkeyedEvery = unkeyedEvery;
    return options;
  }

  // Under load: brings the fault on, waits for the service to refuse, promotes the standby,
  // and waits for an acknowledgement after that, then for the refusals to stop; then lets the
  // collectors finish, and prints the figures of the failover. Nothing when it failed before.
  std::optional<KeyedCollectors::Record> FailOver(KeyedCollectors& collectors, const char* what,
                                                  const std::function<bool()>& fault) {
    if (!test::WaitUntil([&] { return collectors.Acknowledged() >= 100; }, 30s)) {
      ADD_FAILURE() << what << ": too few requests acknowledged before the fault\n" << service_.Logs();
      return std::nullopt;
    }
    const int refusedBefore = collectors.Refused();
    const auto faulted = Clock::now();
    if (!fault()) {
      ADD_FAILURE() << what;
      return std::nullopt;
    }
    if (!test::WaitUntil([&] { return collectors.Refused() > refusedBefore; }, 3 * kDbTimeout)) {
      ADD_FAILURE() << what << ": no 503\n" << service_.Logs();
      return std::nullopt;
    }
    const auto promoting = Clock::now();
    const int acknowledgedBefore = collectors.AcknowledgedAfterRefusal();
    if (!standby_->Promote()) {
      ADD_FAILURE() << "pg_ctl promote failed";
      return std::nullopt;
    }
    const auto promoted = Clock::now();
    if (!test::WaitUntil([&] { return collectors.AcknowledgedAfterRefusal() > acknowledgedBefore; }, 3 * kDbTimeout)) {
      ADD_FAILURE() << what << ": nothing acknowledged within " << 3 * kDbTimeout.count() << " s of the promotion\n"
                    << service_.Logs();
      return std::nullopt;
    }
    // A connection kept to the old primary would go on refusing the requests it serves.
    EXPECT_TRUE(test::WaitUntil([&] { return collectors.AcknowledgedSinceRefusal() >= 200; }, 30s))
        << what << ": still refusing after the failover\n"
        << service_.Logs();
    KeyedCollectors::Record record = collectors.Finish();

    // The promotion took effect somewhere between asking for it and pg_ctl's return (it polls).
    // Back: the first acknowledgement of a request refused since the fault, so not of one
    // whose commit came before it.
    Clock::time_point back = Clock::time_point::max();
    for (const KeyedCollectors::Request& request : record.requests) {
      if (request.acknowledged && request.refused && *request.refused >= faulted) {
        back = std::min(back, *request.acknowledged);
      }
    }
    int refusedUntilBack = 0, refusedAfter = 0;
    for (const Clock::time_point refusal : record.refusals) {
      if (refusal >= faulted) ++(refusal < back ? refusedUntilBack : refusedAfter);
    }
    std::printf(
        "%s: promotion asked %lld ms after the fault (once the service refused), pg_ctl done %lld ms later; "
        "first acknowledgement %lld ms after asking (%lld ms after the fault); %d replies 503 from the fault to "
        "it, %d after it\n",
        what, Milliseconds(promoting - faulted), Milliseconds(promoted - promoting), Milliseconds(back - promoting),
        Milliseconds(back - faulted), refusedUntilBack, refusedAfter);
    return record;
  }

  // Every request acknowledged (one without a key: as its reply allows), and its readings on
  // the new primary once, in one batch.
  void ExpectEachStoredOnce(const KeyedCollectors::Record& record, const KeyedCollectors& collectors) {
    auto [db, err] = toolkit::db::Open("postgres", standby_->Connstring());
    ASSERT_FALSE(err) << err.Message();
    const e2e::KeyedTally tally = e2e::TallyKeyed(*db, record);
    (void)db->Close();
    EXPECT_EQ(tally.queryError, "");
    EXPECT_EQ(tally.faults, 0) << testing::PrintToString(tally.firstFaults);
    std::printf(
        "%zu requests, %d acknowledged and stored once on the new primary (%d rows), %d without a key refused "
        "and %d unanswered; %d replies 503, %d unanswered attempts in all; %.0f resends answered from the ledger\n",
        record.requests.size(), tally.stored, tally.stored * e2e::kKeyedReadings, tally.refused, tally.unknown,
        collectors.Refused(), collectors.Unanswered(), service_.Metric("ingest_idempotent_replays_total").value_or(-1));
  }

  std::unique_ptr<test::PgCluster> primary_;
  std::unique_ptr<test::PgCluster> standby_;
  e2e::IngestService service_;
};

// A crash: connections to the primary break, the commits among them settled by the key of
// their resend (stored on the standby before the crash, or not at all), and until the standby
// is promoted the service finds no server to connect to and answers 503.
TEST_F(FailoverTest, APrimaryKilledUnderLoadIsReplacedByThePromotedStandbyWithEveryRequestStoredOnce) {
  ASSERT_NO_FATAL_FAILURE(StartService(*primary_, *standby_));
  KeyedCollectors collectors(service_.Port(), Collectors());
  const auto record = FailOver(collectors, "primary killed", [&] { return primary_->Kill(); });
  if (record) ExpectEachStoredOnce(*record, collectors);
}

// A switchover: the old primary stays up, read-only, and the service's open connections to it
// see their writes refused (SQLSTATE 25006); they are dropped, so that the next connections
// skip it for the promoted standby. Listed first, the standby was skipped while read-only.
TEST_F(FailoverTest, APrimaryMadeReadOnlyIsLeftForThePromotedStandbyListedFirstWithEveryRequestStoredOnce) {
  ASSERT_NO_FATAL_FAILURE(StartService(*standby_, *primary_));
  KeyedCollectors collectors(service_.Port(), Collectors());
  const auto record = FailOver(collectors, "primary made read-only", [&] {
    auto [db, err] = toolkit::db::Open("postgres", primary_->Connstring());
    const bool readOnly = !db->Exec("ALTER SYSTEM SET default_transaction_read_only = on").second &&
                          !db->Exec("SELECT pg_reload_conf()").second;
    (void)db->Close();
    return readOnly;
  });
  if (record) ExpectEachStoredOnce(*record, collectors);
}

// The crash again with the spool on: while no server takes writes, what the service cannot
// store goes into the spool and is acknowledged, a group whose commit was lost in the crash
// marked so; once the standby is promoted the spool drains into it. No request is refused on
// the way, and the requests without a key, which nothing but the spool's look for a lost
// commit's rows keeps from being stored twice, are there once too.
TEST_F(FailoverTest, APrimaryKilledUnderLoadWithTheSpoolOnRefusesNothingAndTheSpoolDrainsIntoThePromotedStandby) {
  ASSERT_NO_FATAL_FAILURE(StartService(*primary_, *standby_, true));
  KeyedCollectors collectors(service_.Port(), Collectors(4));
  ASSERT_TRUE(test::WaitUntil([&] { return collectors.Acknowledged() >= 100; }, 30s)) << service_.Logs();
  const auto faulted = Clock::now();
  ASSERT_TRUE(primary_->Kill());
  ASSERT_TRUE(test::WaitUntil([&] { return service_.Metric("ingest_spool_requests").value_or(0) > 0; }, 3 * kDbTimeout))
      << "nothing spooled\n"
      << service_.Logs();
  const auto promoting = Clock::now();
  ASSERT_TRUE(standby_->Promote());
  const double spooledByPromotion = service_.Metric("ingest_spooled_requests_total").value_or(-1);
  ASSERT_TRUE(test::WaitUntil([&] { return service_.Metric("ingest_spool_requests") == 0; }, 60s))
      << "the spool does not drain\n"
      << service_.Logs();
  const auto drained = Clock::now();
  // New requests go on straight to the promoted standby.
  EXPECT_TRUE(collectors.AcknowledgeMore(200, 30s)) << service_.Logs();
  const KeyedCollectors::Record record = collectors.Finish();
  EXPECT_EQ(collectors.Refused(), 0) << service_.Logs();
  std::printf(
      "spool: promotion asked %lld ms after the kill, the spool empty %lld ms after asking; %.0f requests "
      "(%.0f rows) spooled, %.0f of them by pg_ctl's return, %.0f forwarded, %.0f dropped as stored already\n",
      Milliseconds(promoting - faulted), Milliseconds(drained - promoting),
      service_.Metric("ingest_spooled_requests_total").value_or(-1),
      service_.Metric("ingest_spooled_rows_total").value_or(-1), spooledByPromotion,
      service_.Metric("ingest_spool_forwarded_requests_total").value_or(-1),
      service_.Metric("ingest_spool_dropped_total").value_or(-1));
  ExpectEachStoredOnce(record, collectors);
}

}  // namespace
