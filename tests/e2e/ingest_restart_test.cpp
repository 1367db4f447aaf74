// Acknowledged means stored, and 503 means nothing was kept: clients post readings while the
// PostgreSQL server is stopped (fast, or killed at once) and started again, while it is
// frozen, and while connections break at their COMMIT. The service recovers by itself, and
// the table holds exactly the rows of the requests answered with code 0.
//
// The tests run a PostgreSQL cluster of their own (initdb and pg_ctl from beside
// PG_TEST_CTL, as scripts/pg-test-server does), so that stopping it disturbs no other test
// running at the same time on the shared server.
//
// The service killed right after it acknowledged keyed requests, on every backend: restarted on
// the same database, it answers their resends from the ledger, storing nothing again.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <latch>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "e2e/backend_test.h"
#include "e2e/ingest_service.h"
#include "e2e/keyed_requests.h"
#include "e2e/marked_requests.h"
#include "e2e/test_database.h"
#include "support/pg_cluster.h"
#include "support/pg_cut_proxy.h"
#include "toolkit/db/sql.h"

namespace {

using namespace std::chrono_literals;

using test::PgCluster;

// Waits until pred holds or the deadline passes; tells which.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The service on a cluster of its own with the shipped schema, and clients posting marked
// readings ("r<id>" in both rows of request id) until told to stop.
class PgFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    cluster_ = PgCluster::Make(reason);
    if (!cluster_) GTEST_SKIP() << reason;
    const toolkit::base::Error err = e2e::ApplyPostgresSchema(cluster_->Connstring());
    ASSERT_FALSE(err) << err.Message();
  }
  void TearDown() override {
    StopLoad();
    if (cluster_) cluster_->Signal("CONT");
  }

  void StartService(const std::string& connstring, std::string_view httpMembers = {},
                    std::string_view topMembers = {}) {
    service_.WriteDatasourceFile(e2e::DatasourceFile("main", "postgres", connstring));
    service_.WriteAppConfig(httpMembers, topMembers);
    ASSERT_TRUE(service_.Start()) << service_.Logs();
  }

  void StartLoad(int clients = 16) { load_ = std::make_unique<e2e::MarkedLoad>(requests_, service_.Port(), clients); }
  void StopLoad() {
    if (load_) load_->Stop();
  }

  // Every request answered 0 has both its rows, once; any other answer left none, except as
  // many as the service warned had an unknown outcome. Returns the requests stored.
  int ExpectOnlyAcknowledgedStored(int unknownOutcomes = 0) {
    auto [db, err] = toolkit::db::Open("postgres", cluster_->Connstring());
    const e2e::StoredTally tally = e2e::TallyStored(*db, requests_);
    (void)db->Close();
    EXPECT_EQ(tally.queryError, "");
    EXPECT_EQ(tally.acknowledgedMissing + tally.acknowledgedNotOnce + tally.storedInPart, 0)
        << testing::PrintToString(tally.faults);
    EXPECT_LE(tally.storedUnacknowledged, unknownOutcomes) << service_.Logs();
    EXPECT_EQ(tally.strangers, 0);
    return tally.acknowledged;
  }

  int Warnings(std::string_view text) {
    const std::string logs = service_.Logs();
    int n = 0;
    for (std::size_t at = logs.find(text); at != std::string::npos; at = logs.find(text, at + 1)) ++n;
    return n;
  }

  std::unique_ptr<PgCluster> cluster_;
  e2e::IngestService service_;
  e2e::MarkedRequests requests_;
  std::unique_ptr<e2e::MarkedLoad> load_;
};

class PgStopTest : public PgFaultsTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(PgStopTest, OnlyAcknowledgedRequestsAreStoredAcrossADatabaseRestart) {
  StartService(cluster_->Connstring());
  StartLoad();
  const bool stored = WaitFor([&] { return requests_.Count(0) >= 50; }, 30s);
  const bool stopped = stored && cluster_->Stop(GetParam());
  const bool refused = stopped && WaitFor([&] { return requests_.Count(503) >= 50; }, 30s);
  const int storedBeforeRestart = requests_.Count(0);
  const bool restarted = cluster_->Start();
  const bool recovered = restarted && WaitFor([&] { return requests_.Count(0) >= storedBeforeRestart + 50; }, 60s);
  StopLoad();
  ASSERT_TRUE(stored && stopped && refused && restarted && recovered)
      << stored << stopped << refused << restarted << recovered << "\n"
      << service_.Logs();
  EXPECT_EQ(requests_.Count(-1), 0);
  ExpectOnlyAcknowledgedStored(Warnings("outcome is unknown"));
}

INSTANTIATE_TEST_SUITE_P(Modes, PgStopTest, ::testing::Values("fast", "immediate"));

// The service killed under load and started again: every request it answered 0, before the
// kill or after the restart, is stored once; of those in flight at the kill, at most one per
// client, any may be stored whole.
TEST_F(PgFaultsTest, AServiceKilledUnderLoadLosesNothingItAcknowledged) {
  constexpr int kClients = 8;
  StartService(cluster_->Connstring());
  StartLoad(kClients);
  ASSERT_TRUE(WaitFor([&] { return requests_.Count(0) >= 200; }, 30s)) << service_.Logs();
  service_.Running().Kill();
  ASSERT_TRUE(service_.Running().Wait(10s));
  const int acknowledgedBeforeRestart = requests_.Count(0);
  ASSERT_TRUE(service_.Start()) << service_.Logs();
  EXPECT_TRUE(WaitFor([&] { return requests_.Count(0) >= acknowledgedBeforeRestart + 200; }, 30s)) << service_.Logs();
  StopLoad();
  ExpectOnlyAcknowledgedStored(kClients);
}

// A frozen server (its processes stopped): requests answer 503 within the database time-out,
// the health page 503 within its probe deadline, the metrics page at once, and a graceful stop
// ends the process in time; nothing is committed after it, once the server runs again.
TEST_F(PgFaultsTest, AFrozenServerCostsTimelyRefusalsAndNothingIsCommittedAfterTheStop) {
  StartService(cluster_->Connstring(), R"("health-path":"/healthz","metrics-path":"/metrics","shutdown-timeout":3)",
               R"("service":{"graceful-stop":true,"db-timeout":3})");
  StartLoad();
  ASSERT_TRUE(WaitFor([&] { return requests_.Count(0) >= 50; }, 30s)) << service_.Logs();
  ASSERT_TRUE(cluster_->Signal("STOP"));
  const auto frozen = std::chrono::steady_clock::now();
  const int refusedBefore = requests_.Count(503);
  EXPECT_TRUE(WaitFor([&] { return requests_.Count(503) > refusedBefore; }, 8s)) << "no 503 while frozen";
  EXPECT_LT(std::chrono::steady_clock::now() - frozen, 8s);

  test::HttpClient ops(service_.Port(), false, 6s);
  auto metrics = ops.Do("GET", "/metrics");
  ASSERT_TRUE(metrics) << ops.LastError();
  EXPECT_EQ(metrics->status, 200);
  auto health = ops.Do("GET", "/healthz");
  ASSERT_TRUE(health) << ops.LastError();
  EXPECT_EQ(health->status, 503);

  // Graceful stop while frozen: shutdown-timeout 3 s, then the database waits are abandoned.
  ASSERT_TRUE(service_.Running().Stop());
  const auto stopAsked = std::chrono::steady_clock::now();
  EXPECT_TRUE(service_.Running().Wait(15s)) << service_.Logs();
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 3s + 6s);
  StopLoad();
  ASSERT_TRUE(cluster_->Signal("CONT"));
  // The service has exited: once none of its sessions is left, whatever the server still had
  // to do for them (a COMMIT it had received) is done.
  auto [db, err] = toolkit::db::Open("postgres", cluster_->Connstring());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(WaitFor(
      [&] {
        auto [others, queryErr] = db->Query(
            "SELECT 1 FROM pg_stat_activity WHERE backend_type = 'client backend' AND pid <> pg_backend_pid()");
        return !queryErr && others.empty();
      },
      30s));
  (void)db->Close();
  ExpectOnlyAcknowledgedStored(Warnings("outcome is unknown"));
}

// A connection that breaks at COMMIT, before the server has it or after it has committed:
// the service finds out which from the table and answers accordingly. A server that falls
// silent after committing cannot be asked: 503 within the time-outs of the COMMIT and of the
// look for its session, and the outcome is logged as unknown. (Last: the proxy stays silent.)
TEST_F(PgFaultsTest, ACommitWhoseAnswerIsLostIsAnsweredByWhatTheTableHolds) {
  test::PgCutProxy proxy(cluster_->Port());
  ASSERT_NE(proxy.Port(), 0);
  StartService("host=127.0.0.1 port=" + std::to_string(proxy.Port()) +
                   " dbname=postgres user=svc sslmode=disable gssencmode=disable",
               {}, R"("service":{"db-timeout":2})");
  struct Case {
    test::PgCutProxy::Cut cut;
    int code;
  };
  for (const Case& c : {Case{test::PgCutProxy::Cut::kAfterServer, 0}, Case{test::PgCutProxy::Cut::kBeforeServer, 503},
                        Case{test::PgCutProxy::Cut::kFallSilent, 503}}) {
    const int cutsBefore = proxy.Cuts();
    proxy.Arm(c.cut);
    const auto posted = std::chrono::steady_clock::now();
    test::HttpClient client(service_.Port());
    auto reply = requests_.Post(client);
    EXPECT_LT(std::chrono::steady_clock::now() - posted, 2 * 2s + 1s);
    EXPECT_EQ(proxy.Cuts(), cutsBefore + 1);
    EXPECT_EQ(e2e::ReplyCode(reply), c.code) << service_.Logs();
  }
  EXPECT_TRUE(WaitFor([&] { return Warnings("outcome is unknown") == 1; }, 5s)) << service_.Logs();
  EXPECT_EQ(ExpectOnlyAcknowledgedStored(1), 1);
}

// A keyed request whose COMMIT answer is lost: the service looks for its key in the ledger and
// answers 0 when its transaction was kept, 503 when not; either way its resend with the key is
// answered with the first reply and its readings are stored once.
TEST_F(PgFaultsTest, AKeyedCommitWhoseAnswerIsLostIsSettledFromTheLedger) {
  test::PgCutProxy proxy(cluster_->Port());
  ASSERT_NE(proxy.Port(), 0);
  StartService("host=127.0.0.1 port=" + std::to_string(proxy.Port()) +
                   " dbname=postgres user=svc sslmode=disable gssencmode=disable",
               {}, R"("service":{"db-timeout":2})");
  auto [db, err] = toolkit::db::Open("postgres", cluster_->Connstring());
  ASSERT_FALSE(err) << err.Message();
  for (const bool kept : {true, false}) {
    const e2e::KeyedRequest request = e2e::MakeKeyedRequest(kept ? "lost-after" : "lost-before", 1);
    SCOPED_TRACE(request.marker);
    const int cutsBefore = proxy.Cuts();
    proxy.Arm(kept ? test::PgCutProxy::Cut::kAfterServer : test::PgCutProxy::Cut::kBeforeServer);
    auto reply =
        test::HttpClient(service_.Port()).Do("POST", e2e::kIngestPath, request.body, e2e::KeyedHeaders(request));
    ASSERT_TRUE(reply);
    EXPECT_EQ(proxy.Cuts(), cutsBefore + 1);
    EXPECT_EQ(reply->body, kept ? request.reply : R"({"code":503})") << service_.Logs();
    auto resent =
        test::HttpClient(service_.Port()).Do("POST", e2e::kIngestPath, request.body, e2e::KeyedHeaders(request));
    ASSERT_TRUE(resent);
    EXPECT_EQ(resent->body, request.reply) << service_.Logs();
    auto [rows, queryErr] =
        db->Query("SELECT count(*), count(DISTINCT fbatchid) FROM device_rt WHERE fval1 = ?", {request.marker});
    ASSERT_FALSE(queryErr) << queryErr.Message();
    std::int64_t stored = 0, batches = 0;
    rows.at(0).at(0).AsInt64(stored);
    rows.at(0).at(1).AsInt64(batches);
    EXPECT_EQ(stored, e2e::kKeyedReadings);
    EXPECT_EQ(batches, 1);
  }
  (void)db->Close();
}

// Posts every request at once, each on a connection of its own, so that they share commits.
std::vector<std::optional<test::HttpResponse>> PostAllAtOnce(std::uint16_t port,
                                                             const std::vector<e2e::KeyedRequest>& requests) {
  std::vector<std::optional<test::HttpResponse>> replies(requests.size());
  std::latch go(static_cast<std::ptrdiff_t>(requests.size()));
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    clients.emplace_back([&, i] {
      test::HttpClient client(port, false, 30s);
      go.arrive_and_wait();
      replies[i] = client.Do("POST", e2e::kIngestPath, requests[i].body, e2e::KeyedHeaders(requests[i]));
    });
  }
  for (std::thread& client : clients) client.join();
  return replies;
}

// Keyed requests acknowledged, the service killed the moment the last reply arrives, started
// again on the same database, and every request resent with its key: each is answered with the
// reply it got before, and its readings are there once, in the batch of its first store.
class KeyedResendAfterKillTest : public e2e::BackendTest {};

TEST_P(KeyedResendAfterKillTest, ResendsAfterTheRestartGetTheFirstRepliesAndStoreNothingAgain) {
  constexpr int kRequests = 12;
  std::vector<e2e::KeyedRequest> requests;
  for (int id = 0; id < kRequests; ++id) requests.push_back(e2e::MakeKeyedRequest("k" + std::to_string(id), id % 3));
  ASSERT_TRUE(service_.Start()) << service_.Logs();
  const auto first = PostAllAtOnce(service_.Port(), requests);
  service_.Running().Kill();  // at once: nothing the service still meant to do after replying gets done
  ASSERT_TRUE(service_.Running().Wait(10s));
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(first[i]) << requests[i].marker;
    EXPECT_EQ(first[i]->status, 200) << requests[i].marker;
    EXPECT_EQ(first[i]->body, requests[i].reply) << requests[i].marker << "\n" << service_.Logs();
  }

  ASSERT_TRUE(service_.Start()) << service_.Logs();
  const auto resent = PostAllAtOnce(service_.Port(), requests);
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(resent[i]) << requests[i].marker;
    EXPECT_EQ(resent[i]->status, 200) << requests[i].marker;
    EXPECT_EQ(resent[i]->body, requests[i].reply) << requests[i].marker << " resent\n" << service_.Logs();
  }
  std::map<std::string, int> rows;
  std::map<std::string, std::set<std::string>> batches;
  for (const e2e::DeviceRow& row : db_->DeviceRows()) {
    ++rows[row.fval1];
    batches[row.fval1].insert(row.fbatchid);
  }
  EXPECT_EQ(rows.size(), requests.size());
  for (const e2e::KeyedRequest& request : requests) {
    EXPECT_EQ(rows[request.marker], e2e::kKeyedReadings) << request.marker;
    EXPECT_EQ(batches[request.marker].size(), 1u) << request.marker;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, KeyedResendAfterKillTest, ::testing::ValuesIn(e2e::AllBackends()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
