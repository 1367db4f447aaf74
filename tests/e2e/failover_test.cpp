// PostgreSQL failover under load, the way docs/scale-out.md has it: a primary and a hot standby
// streaming from it that every commit waits for (synchronous_standby_names), the service's
// datasource naming both hosts with target_session_attrs=read-write, and collectors that
// resend each request with its Idempotency-Key until it is acknowledged. The primary crashes
// (SIGKILL) and the standby is promoted; or, the standby listed first (skipped while it is
// read-only), the primary is made read-only and the standby promoted, a switchover that leaves
// the service's connections to the old primary open. Either way the service follows by itself
// within its database time-out, and the new primary holds every request's readings once.
//
// The clusters are the test's own (support/pg_cluster.h). The figures measured (the gap
// between the promotion and the first acknowledgement after it, the 503 replies before and
// after it) are printed; checked are only a generous bound on the gap and that the refusals
// stop once the service acknowledges again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ingest_service.h"
#include "e2e/keyed_requests.h"
#include "support/http_client.h"
#include "support/pg_cluster.h"
#include "support/wait.h"
#include "toolkit/db/sql.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kDbTimeout{3};

// Collectors posting keyed requests back to back, each its own key, resent with it after a
// 503, a 409 or no answer until it is acknowledged. Finish lets each collector see its request
// through (for a while); destroyed before that, they give up at once.
class KeyedCollectors {
 public:
  struct Request {
    std::string marker;
    int attempts = 0;
    std::optional<Clock::time_point> acknowledged;
    std::optional<Clock::time_point> refused;  // the last 503
    std::string unexpected;                    // a reply that no resend can change (400, 422, another body)
  };
  // What the collectors sent and when they were refused.
  struct Record {
    std::vector<Request> requests;
    std::vector<Clock::time_point> refusals;
  };

  KeyedCollectors(std::uint16_t port, int collectors) : collectors_(collectors) {
    for (Collector& collector : collectors_) {
      threads_.emplace_back([this, port, &collector, c = threads_.size()] {
        auto client = std::make_unique<test::HttpClient>(port, false, kRequestTimeout);
        for (int n = 0; !finish_ && !abandon_; ++n) {
          collector.requests.push_back({"f" + std::to_string(c) + "-" + std::to_string(n)});
          SeeThrough(port, client, collector, collector.requests.back());
        }
      });
    }
  }
  ~KeyedCollectors() {
    abandon_ = true;
    Join();
  }
  KeyedCollectors(const KeyedCollectors&) = delete;
  KeyedCollectors& operator=(const KeyedCollectors&) = delete;

  // Once each collector has seen its last request through.
  Record Finish() {
    finish_ = true;
    Join();
    Record record;
    for (const Collector& collector : collectors_) {
      record.requests.insert(record.requests.end(), collector.requests.begin(), collector.requests.end());
      record.refusals.insert(record.refusals.end(), collector.refusals.begin(), collector.refusals.end());
    }
    return record;
  }

  int Acknowledged() const { return acknowledged_; }
  int Refused() const { return refused_; }
  // Requests acknowledged after a 503: a service that has got over a failure.
  int AcknowledgedAfterRefusal() const { return acknowledgedAfterRefusal_; }
  // Acknowledgements since the last 503 (roughly: collectors count at once).
  int AcknowledgedSinceRefusal() const { return acknowledgedSinceRefusal_; }
  int Unanswered() const { return unanswered_; }

 private:
  // Each one's own, read once it has finished.
  struct Collector {
    std::vector<Request> requests;
    std::vector<Clock::time_point> refusals;
  };

  // db-timeout bounds each database wait of the service; a request has a few of them.
  static constexpr std::chrono::milliseconds kRequestTimeout = 5 * kDbTimeout;
  // Long beside the failover, short beside the test's time.
  static constexpr std::chrono::seconds kResendFor{30};

  void SeeThrough(std::uint16_t port, std::unique_ptr<test::HttpClient>& client, Collector& collector,
                  Request& request) {
    const e2e::KeyedRequest keyed = e2e::MakeKeyedRequest(request.marker, 0);
    const auto giveUp = Clock::now() + kResendFor;
    while (!abandon_ && Clock::now() < giveUp) {
      ++request.attempts;
      const auto reply = client->Do("POST", e2e::kIngestPath, keyed.body, e2e::KeyedHeaders(keyed));
      if (reply && reply->status == 200 && reply->body == keyed.reply) {
        request.acknowledged = Clock::now();
        ++acknowledged_;
        if (request.refused) ++acknowledgedAfterRefusal_;
        ++acknowledgedSinceRefusal_;
        return;
      }
      std::chrono::milliseconds pause = 50ms;
      if (!reply) {
        ++unanswered_;
        client = std::make_unique<test::HttpClient>(port, false, kRequestTimeout);
      } else if (reply->status == 200 && reply->body == R"({"code":503})") {
        request.refused = Clock::now();
        collector.refusals.push_back(*request.refused);
        ++refused_;
        acknowledgedSinceRefusal_ = 0;
      } else if (reply->status == 409) {
        pause = 1s;  // Retry-After: the first copy is still being stored
      } else {
        request.unexpected = "HTTP " + std::to_string(reply->status) + " " + reply->body;
        return;
      }
      std::this_thread::sleep_for(pause);
    }
  }

  void Join() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  std::atomic<bool> finish_{false};
  std::atomic<bool> abandon_{false};
  std::atomic<int> acknowledged_{0};
  std::atomic<int> refused_{0};
  std::atomic<int> acknowledgedAfterRefusal_{0};
  std::atomic<int> acknowledgedSinceRefusal_{0};
  std::atomic<int> unanswered_{0};
  std::vector<Collector> collectors_;
  std::vector<std::thread> threads_;
};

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
    std::ifstream schema(std::string(INGEST_SOURCE_DIR) + "/conf/schema/postgres.sql");
    const std::string text((std::istreambuf_iterator<char>(schema)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(err = db->Exec(text).second) << err.Message();
    (void)db->Close();
  }

  // The service on both clusters, in the order given.
  void StartService(const test::PgCluster& first, const test::PgCluster& second) {
    const std::string connstring = "host=127.0.0.1,127.0.0.1 port=" + std::to_string(first.Port()) + "," +
                                   std::to_string(second.Port()) +
                                   " dbname=postgres user=svc target_session_attrs=read-write";
    service_.WriteDatasourceFile(e2e::DatasourceFile("main", "postgres", connstring));
    service_.WriteAppConfig(R"("metrics-path":"/metrics")",
                            R"("service":{"db-timeout":)" + std::to_string(kDbTimeout.count()) + "}");
    ASSERT_TRUE(service_.Start()) << service_.Logs();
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

  // Every request acknowledged, and its readings on the new primary once, in one batch.
  void ExpectEachStoredOnce(const KeyedCollectors::Record& record, const KeyedCollectors& collectors) {
    auto [db, err] = toolkit::db::Open("postgres", standby_->Connstring());
    auto [rows, queryErr] = db->Query("SELECT fval1, count(*), count(DISTINCT fbatchid) FROM device_rt GROUP BY fval1");
    ASSERT_FALSE(queryErr) << queryErr.Message();
    (void)db->Close();
    struct Stored {
      std::int64_t rows = 0;
      std::int64_t batches = 0;
    };
    std::map<std::string, Stored> stored;
    for (const auto& row : rows) {
      Stored& of = stored[*row[0].Text()];
      row[1].AsInt64(of.rows);
      row[2].AsInt64(of.batches);
    }
    int acknowledged = 0;
    for (const KeyedCollectors::Request& request : record.requests) {
      const auto it = stored.find(request.marker);
      const Stored of = it == stored.end() ? Stored{} : it->second;
      if (it != stored.end()) stored.erase(it);
      EXPECT_EQ(request.unexpected, "") << request.marker;
      EXPECT_TRUE(request.acknowledged) << request.marker << " after " << request.attempts << " attempts";
      if (!request.acknowledged) continue;
      ++acknowledged;
      EXPECT_EQ(of.rows, e2e::kKeyedReadings) << request.marker << " acknowledged";
      EXPECT_EQ(of.batches, 1) << request.marker << " acknowledged";
    }
    EXPECT_TRUE(stored.empty()) << stored.size() << " markers of no request, the first " << stored.begin()->first;
    std::printf(
        "%zu requests, %d acknowledged and stored once on the new primary (%d rows); %d replies 503, "
        "%d unanswered attempts in all; %.0f resends answered from the ledger\n",
        record.requests.size(), acknowledged, acknowledged * e2e::kKeyedReadings, collectors.Refused(),
        collectors.Unanswered(), service_.Metric("ingest_idempotent_replays_total").value_or(-1));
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
  KeyedCollectors collectors(service_.Port(), 8);
  const auto record = FailOver(collectors, "primary killed", [&] { return primary_->Kill(); });
  if (record) ExpectEachStoredOnce(*record, collectors);
}

// A switchover: the old primary stays up, read-only, and the service's open connections to it
// see their writes refused (SQLSTATE 25006); they are dropped, so that the next connections
// skip it for the promoted standby. Listed first, the standby was skipped while read-only.
TEST_F(FailoverTest, APrimaryMadeReadOnlyIsLeftForThePromotedStandbyListedFirstWithEveryRequestStoredOnce) {
  ASSERT_NO_FATAL_FAILURE(StartService(*standby_, *primary_));
  KeyedCollectors collectors(service_.Port(), 8);
  const auto record = FailOver(collectors, "primary made read-only", [&] {
    auto [db, err] = toolkit::db::Open("postgres", primary_->Connstring());
    const bool readOnly = !db->Exec("ALTER SYSTEM SET default_transaction_read_only = on").second &&
                          !db->Exec("SELECT pg_reload_conf()").second;
    (void)db->Close();
    return readOnly;
  });
  if (record) ExpectEachStoredOnce(*record, collectors);
}

}  // namespace
