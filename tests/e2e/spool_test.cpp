// The spool (app/spool.h) against PostgreSQL outages: the service on a cluster of its own
// (support/pg_cluster.h) with the shipped schema and log.xml, its spool in its folder, and
// collectors posting keyed and unkeyed requests (e2e/keyed_collectors.h).
// - A 30 s outage under load costs no 503: every request is acknowledged, the health page
//   stays 200 and counts what waits, and the DB log warns once as spooling starts and once
//   when the spool is empty again. Once the server is back the spool drains, and every
//   acknowledged request's readings are there once.
// - The service killed with requests waiting in the spool, or while they drain: started again
//   it drains what is left, and the ledger keeps what was forwarded from being stored twice.
// - A spool that fills up, to its size bound or its disk's end, answers 503 as the service
//   does without one; what it acknowledged is stored once, and once drained it takes requests
//   again. A spool that cannot be written at all leaves the service as it is without one.
// Without a spool, the 503 replies while the server is away are ingest_restart_test's. The
// figures measured (how long the spool took to drain, what went through it) are printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#ifdef __linux__
#include <sys/mount.h>
#include <unistd.h>
#endif

#include "e2e/ingest_service.h"
#include "e2e/keyed_collectors.h"
#include "e2e/keyed_requests.h"
#include "e2e/test_database.h"
#include "support/http_client.h"
#include "support/pg_cluster.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "toolkit/db/sql.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::KeyedCollectors;

constexpr std::chrono::seconds kDbTimeout{2};
constexpr std::string_view kSpoolingStarts = "spool: datasource main cannot serve (";
constexpr std::string_view kSpoolEmpty = "is empty again: every request kept there is in datasource main";
constexpr std::string_view kForwardingWaits = "spool: forwarding waits: ";
constexpr std::string_view kForwardingGoesOn = "spool: forwarding to datasource main goes on";

long long Milliseconds(Clock::duration d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// How many times the DB log files of folder (log/<date>-DB.log, by the shipped log.xml) hold text.
int DbLogCount(const std::string& folder, std::string_view text) {
  int n = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(folder + "/log", ignored)) {
    if (!entry.path().filename().string().ends_with("-DB.log")) continue;
    const std::string log = test::Process::ReadAll(entry.path().string());
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  }
  return n;
}

// Polls the health page every 100 ms until stopped: how often it was not 200 with the body of
// a service that takes readings (a failure), and the most requests it said wait in the spool.
class HealthWatch {
 public:
  struct Seen {
    int polls = 0;
    int failures = 0;
    std::string firstFailure;
    long long mostSpooled = -1;
  };

  explicit HealthWatch(std::uint16_t port)
      : thread_([this, port] {
          const std::regex healthy(R"(\{"code":0,"spooled":([0-9]+)\})");
          while (!stop_) {
            const auto reply = test::HttpClient(port, false, 5s).Do("GET", "/healthz");
            std::smatch match;
            ++seen_.polls;
            if (reply && reply->status == 200 && std::regex_match(reply->body, match, healthy)) {
              seen_.mostSpooled = std::max(seen_.mostSpooled, std::stoll(match[1]));
            } else if (++seen_.failures == 1) {
              seen_.firstFailure = reply ? "HTTP " + std::to_string(reply->status) + " " + reply->body : "no answer";
            }
            std::this_thread::sleep_for(100ms);
          }
        }) {}
  ~HealthWatch() { Stop(); }
  HealthWatch(const HealthWatch&) = delete;
  HealthWatch& operator=(const HealthWatch&) = delete;

  Seen Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return seen_;
  }

 private:
  std::atomic<bool> stop_{false};
  Seen seen_;  // the thread's until it is joined
  std::thread thread_;
};

#ifdef __linux__
// A tmpfs of a few hundred kilobytes on a folder of its own, for a disk that fills up;
// detached when the object dies.
class SmallTmpfs {
 public:
  // Mounted() is false with the reason when it cannot be mounted here.
  explicit SmallTmpfs(const char* size) {
    if (::geteuid() != 0) {
      reason_ = "mounting a tmpfs needs root";
    } else if (::mount("tmpfs", folder_.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                       (std::string("size=") + size).c_str()) != 0) {
      reason_ = std::string("mount -t tmpfs failed: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~SmallTmpfs() {
    if (mounted_) (void)::umount2(folder_.Path().c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Reason() const { return reason_; }
  const std::string& Path() const { return folder_.Path(); }

 private:
  test::TempDir folder_;
  bool mounted_ = false;
  std::string reason_;
};
#endif

// The service with a spool on a PostgreSQL cluster of its own, the shipped schema applied.
class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    cluster_ = test::PgCluster::Make(reason);
    if (!cluster_) GTEST_SKIP() << reason;
    const toolkit::base::Error err = e2e::ApplyPostgresSchema(cluster_->Connstring());
    ASSERT_FALSE(err) << err.Message();
    std::filesystem::copy_file(std::string(INGEST_SOURCE_DIR) + "/conf/log.xml", service_.Folder() + "/log.xml");
  }

  std::string SpoolPath() const { return service_.Folder() + "/spool.db"; }

  // Its spool at spoolPath (empty: SpoolPath()), with more members of "ingest" when given.
  void StartService(std::string_view ingestMembers = {}, std::string spoolPath = {}) {
    if (spoolPath.empty()) spoolPath = SpoolPath();
    service_.WriteDatasourceFile(e2e::DatasourceFile("main", "postgres", cluster_->Connstring()));
    std::string ingest = R"("spool-path":")" + spoolPath + "\"";
    if (!ingestMembers.empty()) ingest += "," + std::string(ingestMembers);
    service_.WriteAppConfig(
        R"("metrics-path":"/metrics","health-path":"/healthz")",
        R"("service":{"db-timeout":)" + std::to_string(kDbTimeout.count()) + R"(},"ingest":{)" + ingest + "}");
    ASSERT_TRUE(service_.Start()) << service_.Logs();
  }

  // 8 collectors, every third request of each without a key; markers start with prefix.
  static KeyedCollectors::Options Collectors(std::string prefix) {
    KeyedCollectors::Options options;
    options.requestTimeout = 5 * kDbTimeout;
    options.unkeyedEvery = 3;
    options.prefix = std::move(prefix);
    return options;
  }

  double Metric(const std::string& name) const { return service_.Metric(name).value_or(-1); }

  // Until nothing waits in the spool, within timeout.
  bool Drained(std::chrono::milliseconds timeout) const {
    return test::WaitUntil([&] { return Metric("ingest_spool_requests") == 0; }, timeout);
  }
  // What went through the spool, for a failure's message.
  std::string SpoolFigures() const {
    char text[200];
    std::snprintf(text, sizeof text,
                  "the spool does not drain: %.0f requests wait; %.0f were spooled, %.0f forwarded, %.0f dropped as "
                  "stored already\n",
                  Metric("ingest_spool_requests"), Metric("ingest_spooled_requests_total"),
                  Metric("ingest_spool_forwarded_requests_total"), Metric("ingest_spool_dropped_total"));
    return text;
  }

  // Every acknowledged request's readings once in one batch, none of a refused one; prints
  // what the collectors did and what went through the spool.
  void ExpectEachStoredOnce(const KeyedCollectors::Record& record, const KeyedCollectors& collectors) {
    auto [db, err] = toolkit::db::Open("postgres", cluster_->Connstring());
    ASSERT_FALSE(err) << err.Message();
    const e2e::KeyedTally tally = e2e::TallyKeyed(*db, record);
    (void)db->Close();
    EXPECT_EQ(tally.queryError, "");
    EXPECT_EQ(tally.faults, 0) << testing::PrintToString(tally.firstFaults) << "\n" << service_.Logs();
    EXPECT_GT(tally.stored, 0);
    std::printf(
        "%zu requests: %d acknowledged and stored once, %d without a key refused (nothing stored) and %d "
        "unanswered; %d replies 503, %d unanswered attempts in all. Spool (this run of the service): %.0f "
        "requests spooled, %.0f forwarded, %.0f dropped as stored already, %.0f refused\n",
        record.requests.size(), tally.stored, tally.refused, tally.unknown, collectors.Refused(),
        collectors.Unanswered(), Metric("ingest_spooled_requests_total"),
        Metric("ingest_spool_forwarded_requests_total"), Metric("ingest_spool_dropped_total"),
        Metric("ingest_spool_refused_total"));
  }

  std::unique_ptr<test::PgCluster> cluster_;
  e2e::IngestService service_;
};

// The server stopped for 30 s under 8 collectors: every request is answered {"code":0} at
// once, none 503, and the health page says the service takes readings all along, with what
// waits. Once the server is back the spool drains while new requests go straight to it.
TEST_F(SpoolTest, AThirtySecondOutageUnderLoadCostsNo503AndTheSpoolDrainsWithEveryRequestStoredOnce) {
  constexpr auto kOutage = 30s;
  ASSERT_NO_FATAL_FAILURE(StartService());
  KeyedCollectors collectors(service_.Port(), Collectors("o"));
  ASSERT_TRUE(test::WaitUntil([&] { return collectors.Acknowledged() >= 100; }, 30s)) << service_.Logs();

  ASSERT_TRUE(cluster_->Stop("fast"));
  const int acknowledgedBefore = collectors.Acknowledged();
  HealthWatch health(service_.Port());
  std::this_thread::sleep_for(kOutage);
  const HealthWatch::Seen seen = health.Stop();
  const double waiting = Metric("ingest_spool_requests");
  const double oldestAge = Metric("ingest_spool_oldest_age_seconds");
  const int acknowledgedInOutage = collectors.Acknowledged() - acknowledgedBefore;

  ASSERT_TRUE(cluster_->Start());
  const auto started = Clock::now();
  ASSERT_TRUE(Drained(60s)) << SpoolFigures() << service_.Logs();
  const auto drained = Clock::now();
  EXPECT_TRUE(collectors.AcknowledgeMore(200, 30s)) << service_.Logs();
  const KeyedCollectors::Record record = collectors.Finish();

  EXPECT_EQ(collectors.Refused(), 0) << service_.Logs();
  EXPECT_EQ(collectors.Unanswered(), 0) << service_.Logs();
  EXPECT_GT(waiting, 0);
  EXPECT_GE(oldestAge, 25) << "the oldest request waited from the outage's start";
  EXPECT_GT(seen.polls, 100);
  EXPECT_EQ(seen.failures, 0) << seen.firstFailure;
  EXPECT_GT(seen.mostSpooled, 0);
  // Every request that went in came out, stored or found stored, and nothing is left.
  EXPECT_EQ(Metric("ingest_spooled_requests_total"),
            Metric("ingest_spool_forwarded_requests_total") + Metric("ingest_spool_dropped_total"));
  EXPECT_EQ(Metric("ingest_spool_rows"), 0);
  EXPECT_EQ(Metric("ingest_spool_bytes"), 0);
  EXPECT_EQ(Metric("ingest_spool_refused_total"), 0);
  // One warning as spooling starts and one as the spool is empty again, not one per request.
  ASSERT_TRUE(service_.LogFileContains("-DB.log", kSpoolEmpty)) << service_.Logs();
  EXPECT_EQ(DbLogCount(service_.Folder(), kSpoolingStarts), 1) << service_.Logs();
  EXPECT_EQ(DbLogCount(service_.Folder(), kSpoolEmpty), 1) << service_.Logs();
  EXPECT_EQ(DbLogCount(service_.Folder(), kForwardingWaits), 1) << service_.Logs();
  EXPECT_EQ(DbLogCount(service_.Folder(), kForwardingGoesOn), 1) << service_.Logs();
  std::printf(
      "30 s outage: %d requests acknowledged during it, %.0f waiting at its end (the oldest for %.0f s); health "
      "200 on all %d polls, at most %lld spooled; the spool drained %lld ms after the server was back (%.0f "
      "requests forwarded, %.0f/s)\n",
      acknowledgedInOutage, waiting, oldestAge, seen.polls, seen.mostSpooled, Milliseconds(drained - started),
      Metric("ingest_spool_forwarded_requests_total"),
      Metric("ingest_spool_forwarded_requests_total") * 1000.0 /
          static_cast<double>(std::max(1LL, Milliseconds(drained - started))));
  ExpectEachStoredOnce(record, collectors);
}

// SIGKILL with requests waiting in the spool: while the server is still away, or once it is
// back and they drain (one writer of small commits, so that the kill lands in the drain; a
// kill between a request's commit and its removal from the spool leaves it to the ledger).
// Started again on the server, the service reads what waits and drains it; collectors resend
// their keyed requests cut short by the kill.
struct KillCase {
  const char* name;
  bool whileDraining;
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

class SpoolKillTest : public SpoolTest, public ::testing::WithParamInterface<KillCase> {};

TEST_P(SpoolKillTest, AServiceKilledWithRequestsInTheSpoolDrainsThemOnceStartedAgain) {
  const bool whileDraining = GetParam().whileDraining;
  ASSERT_NO_FATAL_FAILURE(StartService(whileDraining ? R"("writers":1,"max-rows-per-commit":10)" : ""));
  KeyedCollectors collectors(service_.Port(), Collectors("k"));
  ASSERT_TRUE(test::WaitUntil([&] { return collectors.Acknowledged() >= 50; }, 30s)) << service_.Logs();
  ASSERT_TRUE(cluster_->Stop("fast"));
  ASSERT_TRUE(test::WaitUntil([&] { return Metric("ingest_spool_requests") >= 300; }, 30s)) << service_.Logs();

  if (whileDraining) {
    ASSERT_TRUE(cluster_->Start());
    ASSERT_TRUE(test::WaitUntil([&] { return Metric("ingest_spool_forwarded_requests_total") > 0; }, 10s))
        << service_.Logs();
  }
  const double waiting = Metric("ingest_spool_requests");
  const double forwarded = Metric("ingest_spool_forwarded_requests_total");
  service_.Running().Kill();
  ASSERT_TRUE(service_.Running().Wait(10s));
  ASSERT_GT(waiting, 0) << "the spool drained before the kill";

  if (!whileDraining) {
    ASSERT_TRUE(cluster_->Start());
  }
  ASSERT_TRUE(service_.Start()) << service_.Logs();
  const auto started = Clock::now();
  EXPECT_TRUE(service_.LogFileContains("-DB.log", "to be forwarded to datasource main")) << service_.Logs();
  ASSERT_TRUE(Drained(60s)) << SpoolFigures() << service_.Logs();
  const auto drained = Clock::now();
  EXPECT_TRUE(collectors.AcknowledgeMore(200, 30s)) << service_.Logs();
  const KeyedCollectors::Record record = collectors.Finish();

  EXPECT_EQ(collectors.Refused(), 0) << service_.Logs();
  std::printf(
      "killed %s: %.0f requests waiting at the kill (%.0f forwarded before it); started again, the spool drained "
      "in %lld ms\n",
      GetParam().name, waiting, forwarded, Milliseconds(drained - started));
  ExpectEachStoredOnce(record, collectors);
}

INSTANTIATE_TEST_SUITE_P(Moments, SpoolKillTest,
                         ::testing::Values(KillCase{"WhileTheServerIsAway", false},
                                           KillCase{"WhileTheSpoolDrains", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A spool that fills up: to spool-max-size, or a disk that holds less. Requests it cannot
// take are answered 503 (collectors resend the keyed ones until they are acknowledged);
// those it took are stored once after the server is back, and once it has drained nothing
// is refused.
struct FillCase {
  const char* name;
  const char* maxSize;  // spool-max-size
  const char* tmpfs;    // the size of the tmpfs the spool is on; null: the service's folder
  // No request of any size could be kept now: the health page says 503. Below its bound, a
  // spool may still take a request smaller than those refused.
  bool refusesAll;
};

void PrintTo(const FillCase& c, std::ostream* out) { *out << c.name; }

class SpoolFillTest : public SpoolTest, public ::testing::WithParamInterface<FillCase> {
 protected:
#ifdef __linux__
  std::unique_ptr<SmallTmpfs> disk_;  // detached lazily: the service, killed after it, may hold it
#endif
};

TEST_P(SpoolFillTest, ASpoolThatFillsUpRefusesWith503AndWhatItTookIsStoredOnceAfterItDrains) {
  const FillCase& c = GetParam();
  std::string spoolPath;
  if (c.tmpfs != nullptr) {
#ifdef __linux__
    disk_ = std::make_unique<SmallTmpfs>(c.tmpfs);
    if (!disk_->Mounted()) GTEST_SKIP() << disk_->Reason();
    spoolPath = disk_->Path() + "/spool.db";
#else
    GTEST_SKIP() << "a tmpfs is Linux's";
#endif
  }
  ASSERT_NO_FATAL_FAILURE(StartService(std::string(R"("spool-max-size":")") + c.maxSize + "\"", spoolPath));
  KeyedCollectors collectors(service_.Port(), Collectors("s"));
  ASSERT_TRUE(test::WaitUntil([&] { return collectors.Acknowledged() >= 50; }, 30s)) << service_.Logs();
  ASSERT_TRUE(cluster_->Stop("fast"));
  ASSERT_TRUE(test::WaitUntil([&] { return collectors.Refused() > 0; }, 30s)) << "no 503\n" << service_.Logs();
  HealthWatch watch(service_.Port());
  std::this_thread::sleep_for(2s);  // refusing for a while, the spool full
  const HealthWatch::Seen health = watch.Stop();
  const int healthy = health.polls - health.failures;
  const double waiting = Metric("ingest_spool_requests");
  const double bytes = Metric("ingest_spool_bytes");
  const double refused = Metric("ingest_spool_refused_total");
  if (c.refusesAll) {
    EXPECT_EQ(healthy, 0) << "the health page said readings are taken on " << healthy << " of " << health.polls
                          << " polls while no request could be kept";
  }

  ASSERT_TRUE(cluster_->Start());
  const auto started = Clock::now();
  // Not fatal: what the collectors sent is checked anyway.
  const bool empty = Drained(30s);
  EXPECT_TRUE(empty) << SpoolFigures();
  const auto drained = Clock::now();
  EXPECT_TRUE(collectors.AcknowledgeMore(200, 30s)) << service_.Logs();
  const KeyedCollectors::Record record = collectors.Finish();

  EXPECT_GT(waiting, 0);
  EXPECT_GT(refused, 0);
  int refusedAfterDrain = 0;
  for (const Clock::time_point refusal : record.refusals) refusedAfterDrain += refusal > drained ? 1 : 0;
  EXPECT_EQ(refusedAfterDrain, 0) << service_.Logs();
  std::printf(
      "%s: %.0f requests (%.0f bytes) waiting while full, %.0f refused by the spool, health 200 on %d of %d polls "
      "then; %s %lld ms after the server was back\n",
      c.name, waiting, bytes, refused, healthy, health.polls, empty ? "drained" : "still not drained",
      Milliseconds(drained - started));
  ExpectEachStoredOnce(record, collectors);
}

INSTANTIATE_TEST_SUITE_P(Ways, SpoolFillTest,
                         ::testing::Values(FillCase{"ToItsSizeBound", "4K", nullptr, false},
                                           FillCase{"ToTheEndOfItsDisk", "1G", "3M", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A spool that cannot be written (a folder that is not there, or a parent that is a file: as
// root, a read-only folder would not stop it): while the server is away requests are refused
// with 503 and the health page says so, as without a spool; once it is back they are stored.
struct UnwritableCase {
  const char* name;
  // Makes what stands in the way in folder; the spool's path.
  std::string (*prepare)(const std::string& folder);
};

void PrintTo(const UnwritableCase& c, std::ostream* out) { *out << c.name; }

class SpoolUnwritableTest : public SpoolTest, public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(SpoolUnwritableTest, ASpoolThatCannotBeWrittenLeavesRequestsRefusedWith503WhileTheServerIsAway) {
  ASSERT_NO_FATAL_FAILURE(StartService({}, GetParam().prepare(service_.Folder())));
  EXPECT_TRUE(service_.LogsContain("cannot be written")) << service_.Logs();
  // On a connection of its own; keyed: with its Idempotency-Key (Post adds the Content-Type).
  auto post = [&](const std::string& marker, bool keyed) {
    const e2e::KeyedRequest request = e2e::MakeKeyedRequest(marker, 0);
    auto reply =
        service_.Post(request.body, keyed ? test::HeaderList{KeyedHeaders(request).back()} : test::HeaderList{});
    return reply ? reply->body : "no answer";
  };
  EXPECT_EQ(post("up-1", false), R"({"code":0})");

  ASSERT_TRUE(cluster_->Stop("fast"));
  EXPECT_EQ(post("down-1", false), R"({"code":503})");
  EXPECT_EQ(post("down-2", true), R"({"code":503})");
  const auto health = test::HttpClient(service_.Port()).Do("GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, R"({"code":503,"spooled":0})");
  EXPECT_GE(Metric("ingest_spool_refused_total"), 2);

  ASSERT_TRUE(cluster_->Start());
  // The keyed request resent until it is stored: connections of the pool may have died with
  // the server.
  EXPECT_TRUE(test::WaitUntil([&] { return post("down-2", true) == R"({"code":0})"; }, 10s)) << service_.Logs();
  EXPECT_EQ(post("up-2", false), R"({"code":0})");
  EXPECT_EQ(Metric("ingest_spooled_requests_total"), 0);

  auto [db, err] = toolkit::db::Open("postgres", cluster_->Connstring());
  ASSERT_FALSE(err) << err.Message();
  for (const auto& [marker, rows] : {std::pair{"up-1", e2e::kKeyedReadings},
                                     {"down-1", 0},
                                     {"down-2", e2e::kKeyedReadings},
                                     {"up-2", e2e::kKeyedReadings}}) {
    auto [stored, queryErr] = db->Query("SELECT count(*) FROM device_rt WHERE fval1 = ?", {std::string(marker)});
    ASSERT_FALSE(queryErr) << queryErr.Message();
    std::int64_t n = -1;
    stored.at(0).at(0).AsInt64(n);
    EXPECT_EQ(n, rows) << marker;
  }
  (void)db->Close();
}

INSTANTIATE_TEST_SUITE_P(Ways, SpoolUnwritableTest,
                         ::testing::Values(UnwritableCase{"InAFolderThatIsNotThere",
                                                          [](const std::string& folder) {
                                                            return folder + "/missing/spool.db";
                                                          }},
                                           UnwritableCase{"UnderARegularFile",
                                                          [](const std::string& folder) {
                                                            std::ofstream(folder + "/file") << "not a folder";
                                                            return folder + "/file/spool.db";
                                                          }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
