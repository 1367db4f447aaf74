// Two instances behind nginx (conf/nginx/device-ingest.conf) on one PostgreSQL database: one
// is killed in the middle of a load and started again. Requests with an Idempotency-Key: a
// resend to the other instance is answered from the shared ledger, and a key sent to both at
// once is stored by one of them, the other answering with its reply.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ingest_service.h"
#include "e2e/keyed_requests.h"
#include "e2e/test_database.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "toolkit/db/db_test_support.h"
#include "toolkit/db/sql.h"

namespace {

using namespace std::chrono_literals;
using e2e::IngestService;
using e2e::KeyedHeaders;
using e2e::KeyedRequest;
using e2e::kKeyedReadings;
using e2e::MakeKeyedRequest;

// Checks that what clients were told agrees with what the database holds when one of two
// load-balanced instances dies under load. The fixture prepares the shared database and starts
// both instances; the test then puts a Balancer in front of them and posts through its port from
// several threads. Those threads log their attempts and raise a shared counter, which the main
// thread watches to time the kill and the restart. Once the threads are joined, the logged
// outcomes are compared with the stored rows by marker. The order matters: instances need the
// schema, and the balancer needs their ports.
constexpr const char* kNginx = "/usr/sbin/nginx";

// nginx running the shipped recipe in a folder of its own, listening on listenPort and
// balancing over the given instance ports instead of the recipe's examples.
class Balancer {
 public:
  // Rewrites the recipe by text substitution, writes it beside a minimal main configuration and
  // starts nginx on the pair. A pattern that does not match leaves the text unchanged without an
  // error, so the recipe must keep these exact listen and server literals.
  Balancer(std::uint16_t listenPort, std::uint16_t first, std::uint16_t second) {
    std::ifstream in(std::string(INGEST_SOURCE_DIR) + "/conf/nginx/device-ingest.conf");
    std::string recipe((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    recipe =
        std::regex_replace(recipe, std::regex("listen 8080;"), "listen 127.0.0.1:" + std::to_string(listenPort) + ";");
    recipe = std::regex_replace(recipe, std::regex("127\\.0\\.0\\.1:8081"), "127.0.0.1:" + std::to_string(first));
    recipe = std::regex_replace(recipe, std::regex("127\\.0\\.0\\.1:8082"), "127.0.0.1:" + std::to_string(second));
    const std::string& dir = folder_.Path();
    std::ofstream(dir + "/device-ingest.conf") << recipe;
    // With the daemon off, nginx stays in the foreground, so process_ is the master itself and
    // Stop and Wait act on it. The temporary streams close at the end of their statements, so both
    // files are complete before nginx reads them.
    std::ofstream(dir + "/nginx.conf") << "worker_processes 1;\ndaemon off;\npid " << dir << "/nginx.pid;\n"
                                       << "error_log " << dir << "/error.log warn;\nevents {}\nhttp {\n"
                                       << "  access_log off;\n  client_body_temp_path " << dir << "/body;\n"
                                       << "  proxy_temp_path " << dir << "/proxy;\n  include " << dir
                                       << "/device-ingest.conf;\n}\n";
    // The -e option covers messages logged before the configuration is read, so start-up errors
    // also reach the file ErrorLog returns.
    process_ = std::make_unique<test::Process>(
        kNginx, dir, std::vector<std::string>{"-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"});
  }
  // nginx's worker outlives a master killed before it has passed the stop on.
  ~Balancer() {
    process_->Stop();
    (void)process_->Wait(10s);
  }

  // Whether nginx accepts connections within 10 s.
  bool WaitReady(std::uint16_t port) const {
    // The deadline is tested before a probe, so the last one may run past it by its own time-out.
    // A connection shows that nginx listens, not that an instance behind it answers.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (test::HttpClient(port, false, 1s).Connected()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string ErrorLog() const { return test::Process::ReadAll(folder_.Path() + "/error.log"); }

 private:
  // Declared before process_ so that it is destroyed after it: the folder must outlast the process
  // that uses it.
  test::TempDir folder_;
  std::unique_ptr<test::Process> process_;
};

// One attempt to store one marked reading: what the collector got back.
enum class Outcome { kStored, kRefused503, kFailed };

struct Attempt {
  // Sent as the reading's first value and read back as fval1, which ties an attempt to its row.
  std::string marker;
  Outcome outcome;
};

class ScaleOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the balancer is the Linux " << kNginx << ", which a Windows program cannot start";
#else
    if (::access(kNginx, X_OK) != 0) GTEST_SKIP() << kNginx << " is not installed (scripts/bootstrap installs it)";
#endif
    std::string reason;
    db_ = e2e::TestDatabase::Make(e2e::AllBackends()[2], dbFolder_.Path(), reason);
    if (!db_) GTEST_SKIP() << reason;
    ASSERT_FALSE(db_->ApplySchema());
    for (int i = 0; i < 2; ++i) {
      IngestService& instance = instances_[i];
      instance.WriteDatasourceFile(db_->DatasourceFile());
      instance.WriteAppConfig(R"("trusted-proxies":["127.0.0.1"])" + ExtraHttpMembers(),
                              R"("service":{"instance":)" + std::to_string(i + 1) + "}" + ExtraMembers());
      ASSERT_TRUE(instance.Start()) << instance.Logs();
    }
  }

  // After a failure: the database errors the instances logged (written in the background).
  void ShowDatabaseErrors() const {
    auto logged = [this] {
      return std::ranges::any_of(instances_,
                                 [](const IngestService& i) { return i.Logs().find("err:") != std::string::npos; });
    };
    (void)test::WaitUntil(logged, 5s);
    for (const IngestService& instance : instances_) {
      const std::string logs = instance.Logs();
      std::printf("instance on port %d:\n", instance.Port());
      for (std::size_t at = logs.find("err:"); at != std::string::npos; at = logs.find("err:", at + 1))
        std::printf("  %s\n", logs.substr(at, logs.find('\n', at) - at).c_str());
    }
  }

  // Further members of every instance's "http" object and top level of app.config.json,
  // each after a comma.
  virtual std::string ExtraHttpMembers() const { return {}; }
  virtual std::string ExtraMembers() const { return {}; }

  // Destruction runs in reverse order: the instances go first, then the database handle, then its
  // folder.
  test::TempDir dbFolder_;
  std::unique_ptr<e2e::TestDatabase> db_;
  IngestService instances_[2];
};

TEST_F(ScaleOutTest, AKilledInstanceLosesNothingAcknowledgedAndTheOtherServesMeanwhile) {
  const std::uint16_t port = e2e::FreePort();
  Balancer balancer(port, instances_[0].Port(), instances_[1].Port());
  ASSERT_TRUE(balancer.WaitReady(port)) << balancer.ErrorLog();

  constexpr int kCollectors = 4;
  constexpr int kRequestsEach = 150;
  enum Phase { kBefore, kKilled, kRestarted };
  std::atomic<int> phase{kBefore};
  std::atomic<int> sent{0};
  std::atomic<int> storedWhileKilled{0};
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed; the main thread reads it after the joins.
  std::vector<std::vector<Attempt>> attempts(kCollectors);
  std::vector<std::thread> collectors;
  for (int c = 0; c < kCollectors; ++c) {
    collectors.emplace_back([&, c] {
      for (int i = 0; i < kRequestsEach; ++i) {
        // A collector resends what was not acknowledged, each attempt with a marker of its own.
        for (int attempt = 0; attempt < 20; ++attempt) {
          // For example, c2r17a1 is the second attempt at request 17 of collector 2. A resend is
          // thus a different row, and one attempt's row count stays meaningful even if an earlier
          // one was stored without its reply arriving.
          const std::string marker = "c" + std::to_string(c) + "r" + std::to_string(i) + "a" + std::to_string(attempt);
          test::HttpClient client(port, false, 30s);
          auto reply = client.Do("POST", e2e::kIngestPath, e2e::DataBody("0001:x\nt:" + marker + "\nh:1"),
                                 {{"Content-Type", "application/json"}});
          const bool stored = reply && reply->status == 200 && reply->body == R"({"code":0})";
          const bool refused = reply && reply->status == 200 && reply->body == R"({"code":503})";
          // kFailed takes in a missing reply, a status other than 200 and an unexpected body; none
          // of these tells whether the row was stored.
          attempts[c].push_back({marker, stored    ? Outcome::kStored
                                         : refused ? Outcome::kRefused503
                                                   : Outcome::kFailed});
          if (stored && phase.load() == kKilled) ++storedWhileKilled;
          if (stored) break;
          std::this_thread::sleep_for(50ms);
        }
        // Counts a request as finished even when all 20 attempts failed, so the waiting loops
        // below still end; the acknowledged total exposes the loss.
        ++sent;
      }
    });
  }
  while (sent.load() < kCollectors * kRequestsEach / 3) std::this_thread::sleep_for(5ms);
  // Reached once 200 of the 600 requests are finished (4 * 150 / 3); the restart follows at 400,
  // leaving load for both the outage and the time after it.
  instances_[0].Running().Kill();
  ASSERT_TRUE(instances_[0].Running().Wait(10s));
  // Set after the exit has been observed, so replies are not counted as outage ones while the
  // process may still be running.
  phase = kKilled;
  while (sent.load() < kCollectors * kRequestsEach * 2 / 3) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(instances_[0].Start()) << instances_[0].Logs();
  phase = kRestarted;
  for (auto& t : collectors) t.join();

  // Marker -> rows stored, and batch id -> markers that carry it.
  std::map<std::string, int> stored;
  std::map<std::string, std::set<std::string>> markersOfBatch;
  for (const e2e::DeviceRow& row : db_->DeviceRows()) {
    ++stored[row.fval1];
    markersOfBatch[row.fbatchid].insert(row.fval1);
  }
  int acknowledged = 0;
  for (const auto& ofCollector : attempts) {
    for (const Attempt& a : ofCollector) {
      if (a.outcome == Outcome::kStored) {
        ++acknowledged;
        // Indexing the map yields 0 for a marker without a row, so a lost acknowledged reading
        // fails here as 0 against 1.
        EXPECT_EQ(stored[a.marker], 1) << a.marker << " was acknowledged";
      } else if (a.outcome == Outcome::kRefused503) {
        EXPECT_EQ(stored[a.marker], 0) << a.marker << " was answered 503";
      } else {
        // The instance may have committed the row before the connection broke, so 0 and 1 are both
        // right; 2 would mean one attempt was stored twice.
        EXPECT_LE(stored[a.marker], 1) << a.marker << " failed in flight";
      }
    }
  }
  int failed = 0;
  for (const auto& ofCollector : attempts)
    failed += static_cast<int>(std::count_if(ofCollector.begin(), ofCollector.end(),
                                             [](const Attempt& a) { return a.outcome == Outcome::kFailed; }));
  std::printf("%d acknowledged, %d of them while instance 1 was down; %d attempts failed in flight\n", acknowledged,
              storedWhileKilled.load(), failed);
  // All 600 requests must end acknowledged, whatever number of resends that took.
  EXPECT_EQ(acknowledged, kCollectors * kRequestsEach);
  EXPECT_GT(storedWhileKilled.load(), 0) << "nothing was stored while one instance was down";
  for (const auto& [batch, markers] : markersOfBatch) {
    EXPECT_EQ(markers.size(), 1u) << "batch " << batch << " holds the rows of several requests";
  }
  // Both instances numbered batches in their own ranges: instance 1 before and after its restart.
  std::set<char> ranges;
  // Takes the first character of each batch id as the instance number. Requiring both values also
  // proves that nginx sent load to both instances.
  for (const auto& [batch, markers] : markersOfBatch) ranges.insert(batch.front());
  EXPECT_EQ(ranges, (std::set<char>{'1', '2'})) << balancer.ErrorLog();
}

std::optional<test::HttpResponse> PostKeyed(std::uint16_t port, const KeyedRequest& request) {
  test::HttpClient client(port, false, 30s);
  return client.Do("POST", e2e::kIngestPath, request.body, KeyedHeaders(request));
}

// A request sent to instance `to` (0 or 1), and its reply.
struct Sent {
  KeyedRequest request;
  int to;
  std::optional<test::HttpResponse> reply;
};

// What device_rt holds of each marker: its rows and their batch ids.
struct Stored {
  int rows = 0;
  std::set<std::string> batches;
};
std::map<std::string, Stored> StoredByMarker(e2e::TestDatabase& db) {
  std::map<std::string, Stored> stored;
  for (const e2e::DeviceRow& row : db.DeviceRows()) {
    Stored& of = stored[row.fval1];
    ++of.rows;
    of.batches.insert(row.fbatchid);
  }
  return stored;
}

// Every request sent stored once, in one batch; every reply its first reply, or 409 while
// another copy of it was being stored.
void ExpectEachStoredOnceAndAnsweredAsFirst(e2e::TestDatabase& db, const std::vector<Sent>& sent) {
  std::map<std::string, Stored> stored = StoredByMarker(db);
  for (const Sent& s : sent) {
    const std::string what = s.request.marker + " to instance " + std::to_string(s.to + 1);
    EXPECT_EQ(stored[s.request.marker].rows, kKeyedReadings) << what;
    EXPECT_EQ(stored[s.request.marker].batches.size(), 1u) << what;
    ASSERT_TRUE(s.reply) << what;
    const bool first = s.reply->status == 200 && s.reply->body == s.request.reply;
    const bool conflict = s.reply->status == 409 && s.reply->Header("Retry-After") == "1";
    EXPECT_TRUE(first || conflict) << what << ": HTTP " << s.reply->status << " " << s.reply->body << ", expected "
                                   << s.request.reply;
  }
}

// Sends every request to both instances at once, each copy on a connection of its own.
std::vector<Sent> PostToBothAtOnce(const IngestService (&instances)[2], const std::vector<KeyedRequest>& requests) {
  std::vector<Sent> sent;
  for (int to = 0; to < 2; ++to) {
    for (const KeyedRequest& request : requests) sent.push_back({request, to, std::nullopt});
  }
  std::latch go(static_cast<std::ptrdiff_t>(sent.size()));
  std::vector<std::thread> clients;
  for (Sent& s : sent) {
    clients.emplace_back([&go, &s, port = instances[s.to].Port()] {
      test::HttpClient client(port, false, 30s);
      go.arrive_and_wait();
      s.reply = client.Do("POST", e2e::kIngestPath, s.request.body, KeyedHeaders(s.request));
    });
  }
  for (std::thread& client : clients) client.join();
  return sent;
}

// A collector whose reply was lost resends through another route: the instance that did not
// store the request finds its key in the shared ledger.
TEST_F(ScaleOutTest, AResendToTheOtherInstanceGetsTheFirstReplyAndStoresNothing) {
  const std::uint16_t port = e2e::FreePort();
  Balancer balancer(port, instances_[0].Port(), instances_[1].Port());
  ASSERT_TRUE(balancer.WaitReady(port)) << balancer.ErrorLog();
  std::vector<KeyedRequest> requests;
  for (int i = 0; i < 6; ++i) requests.push_back(MakeKeyedRequest("n" + std::to_string(i), i % 3));
  for (const KeyedRequest& request : requests) {
    auto reply = PostKeyed(port, request);
    ASSERT_TRUE(reply) << request.marker;
    ASSERT_EQ(reply->status, 200) << request.marker << " " << reply->body << "\n" << balancer.ErrorLog();
    EXPECT_EQ(reply->body, request.reply) << request.marker;
  }
  const std::map<std::string, Stored> before = StoredByMarker(*db_);
  for (const KeyedRequest& request : requests) {
    const Stored& stored = before.at(request.marker);
    ASSERT_EQ(stored.batches.size(), 1u) << request.marker;
    // An instance numbers its batches from its own number.
    const int storedBy = stored.batches.begin()->front() - '1';
    ASSERT_TRUE(storedBy == 0 || storedBy == 1) << *stored.batches.begin();
    const IngestService& other = instances_[1 - storedBy];
    auto reply = PostKeyed(other.Port(), request);
    ASSERT_TRUE(reply) << request.marker;
    EXPECT_EQ(reply->status, 200) << request.marker;
    EXPECT_EQ(reply->body, request.reply) << request.marker << " resent to instance " << 2 - storedBy << "\n"
                                          << other.Logs();
  }
  const std::map<std::string, Stored> after = StoredByMarker(*db_);
  for (const KeyedRequest& request : requests) {
    EXPECT_EQ(after.at(request.marker).rows, kKeyedReadings) << request.marker;
    EXPECT_EQ(after.at(request.marker).batches, before.at(request.marker).batches) << request.marker;
  }
}

// The same keys sent to both instances at the same moment, round after round: whichever
// instance commits second is settled by the ledger, never storing a second batch nor
// answering 503.
TEST_F(ScaleOutTest, AKeySentToBothInstancesAtOnceIsStoredOnce) {
  constexpr int kRounds = 20;
  constexpr int kKeysARound = 4;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<KeyedRequest> requests;
    for (int k = 0; k < kKeysARound; ++k)
      requests.push_back(MakeKeyedRequest("b" + std::to_string(round) + "_" + std::to_string(k), k % 3));
    ExpectEachStoredOnceAndAnsweredAsFirst(*db_, PostToBothAtOnce(instances_, requests));
    if (HasFailure()) return ShowDatabaseErrors();
  }
}

// Every request a commit of its own (a group holds no more rows than one request has), with a
// writer for each: the test holds every commit at device_rt until both instances' copies of
// every key wait there, having found no key in the ledger, so that the ledger's unique index
// decides each pair.
class HeldCommitsScaleOutTest : public ScaleOutTest {
 protected:
  static constexpr int kKeysARound = 4;
  std::string ExtraMembers() const override {
    return R"(,"ingest":{"writers":)" + std::to_string(kKeysARound) + R"(,"max-rows-per-commit":)" +
           std::to_string(kKeyedReadings) + "}";
  }
};

TEST_F(HeldCommitsScaleOutTest, KeysWhoseCommitsOverlapAreStoredOnceAndTheLoserAnsweredFromTheLedger) {
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<KeyedRequest> requests;
    for (int k = 0; k < kKeysARound; ++k)
      requests.push_back(MakeKeyedRequest("h" + std::to_string(round) + "_" + std::to_string(k), k % 3));
    std::unique_ptr<toolkit::db::Tx> hold = db_->BlockWrites();
    ASSERT_TRUE(hold);
    std::vector<Sent> sent;
    std::thread posting([&] { sent = PostToBothAtOnce(instances_, requests); });
    // pg_locks is read live, also inside the holding transaction.
    const bool allWaiting = test::WaitUntil(
        [&] {
          auto [rows, err] = hold->Query(
              "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = 'device_rt'::regclass AND "
              "database = (SELECT oid FROM pg_database WHERE datname = current_database())");
          std::int64_t waiting = 0;
          return !err && !rows.empty() && rows[0][0].AsInt64(waiting) && waiting == 2 * kKeysARound;
        },
        20s);
    EXPECT_FALSE(hold->Commit());
    posting.join();
    ASSERT_TRUE(allWaiting) << "not every commit waited at the lock";
    ExpectEachStoredOnceAndAnsweredAsFirst(*db_, sent);
    if (HasFailure()) return ShowDatabaseErrors();
  }
}

// One writer an instance, and the metrics page that tells how many requests queue for it.
class OneWriterScaleOutTest : public ScaleOutTest {
 protected:
  std::string ExtraHttpMembers() const override { return R"(,"metrics-path":"/metrics")"; }
  std::string ExtraMembers() const override { return R"(,"ingest":{"writers":1})"; }

  static std::optional<double> QueuedForWriter(const IngestService& instance) {
    auto page = test::HttpClient(instance.Port()).Do("GET", "/metrics");
    std::smatch match;
    if (!page || !std::regex_search(page->body, match, std::regex("\ningest_requests_waiting_for_writer (\\S+)")))
      return std::nullopt;
    return std::stod(match[1]);
  }
};

// Collectors that resend to the other instance can make two groups that hold the same two
// keys in opposite orders: instance 1 [first, own1, second], instance 2 [second, own2, first].
// The test lines them up: each instance's writer is held at device_rt by a plug request while
// its group queues behind it in that order; then each group is held at its own key (a ledger
// row the test inserts and has not committed) until both wait there, each having written the
// ledger row of its first key. Once released, each key must be stored once and every request
// answered with its reply, whichever order the instances write the ledger rows in.
TEST_F(OneWriterScaleOutTest, GroupsHoldingTheSameKeysInOppositeOrdersAreEachStoredOnce) {
  const KeyedRequest first = MakeKeyedRequest("first", 1);
  const KeyedRequest second = MakeKeyedRequest("second", 2);
  std::vector<Sent> sent = {{MakeKeyedRequest("plug1", 0), 0, {}},
                            {MakeKeyedRequest("plug2", 0), 1, {}},
                            {first, 0, {}},
                            {MakeKeyedRequest("own1", 0), 0, {}},
                            {second, 0, {}},
                            {second, 1, {}},
                            {MakeKeyedRequest("own2", 0), 1, {}},
                            {first, 1, {}}};
  std::vector<std::jthread> clients;  // joined on leaving, after the locks below are let go
  auto post = [&](Sent& s) {
    clients.emplace_back([&s, port = instances_[s.to].Port()] { s.reply = PostKeyed(port, s.request); });
  };

  std::unique_ptr<toolkit::db::Tx> holdTable = db_->BlockWrites();
  ASSERT_TRUE(holdTable);
  auto [name, nameErr] = holdTable->Query("SELECT current_database()");
  ASSERT_FALSE(nameErr) << nameErr.Message();
  // The test's own connections to the database, besides the one that holds device_rt.
  const std::shared_ptr<toolkit::db::DB> watcher =
      toolkit::db::Open("postgres", test::Env("INGEST_TEST_PG") + " dbname=" + *name.at(0).at(0).Text()).first;
  ASSERT_TRUE(watcher);
  // Backends of the database waiting for a lock: read on a connection of its own, as a
  // transaction reads pg_stat_activity once.
  auto lockWaits = [&watcher](std::int64_t expected) {
    return test::WaitUntil([&] {
      auto [rows, queryErr] = watcher->Query(
          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
      std::int64_t waiting = -1;
      return !queryErr && !rows.empty() && rows[0][0].AsInt64(waiting) && waiting == expected;
    });
  };
  post(sent[0]);
  post(sent[1]);
  ASSERT_TRUE(lockWaits(2)) << "the plugs do not wait at device_rt";

  std::unique_ptr<toolkit::db::Tx> holdKeys = watcher->Begin().first;
  ASSERT_TRUE(holdKeys);
  for (const int own : {3, 6}) {
    ASSERT_FALSE(holdKeys
                     ->Exec("INSERT INTO ingest_idempotency_keys VALUES (?, '', 'x', 'x', 'x', 0)",
                            {toolkit::db::Any(sent[own].request.key)})
                     .second);
  }
  for (std::size_t i = 2; i < sent.size(); ++i) {
    post(sent[i]);
    const double queued = static_cast<double>(i < 5 ? i - 1 : i - 4);
    ASSERT_TRUE(test::WaitUntil([&] { return QueuedForWriter(instances_[sent[i].to]) == queued; }))
        << sent[i].request.marker << " does not queue";
  }
  EXPECT_FALSE(holdTable->Commit());
  const bool groupsWaitAtOwnKeys =
      test::WaitUntil([&] { return QueuedForWriter(instances_[0]) == 0 && QueuedForWriter(instances_[1]) == 0; }) &&
      lockWaits(2);
  EXPECT_FALSE(holdKeys->Rollback());
  clients.clear();  // joins them: every reply is in
  ASSERT_TRUE(groupsWaitAtOwnKeys) << "the groups do not wait at their own keys";
  ExpectEachStoredOnceAndAnsweredAsFirst(*db_, sent);
  if (HasFailure()) ShowDatabaseErrors();
}

}  // namespace
