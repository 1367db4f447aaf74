// Two instances behind nginx (conf/nginx/device-ingest.conf) on one PostgreSQL database: one
// is killed in the middle of a load and started again.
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
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ingest_service.h"
#include "e2e/test_database.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using e2e::IngestService;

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
      // Gives the instances the numbers 1 and 2 (i + 1); the batch id check at the end of the test
      // relies on them being different.
      instance.WriteAppConfig(R"("trusted-proxies":["127.0.0.1"])",
                              R"("service":{"instance":)" + std::to_string(i + 1) + "}");
      ASSERT_TRUE(instance.Start()) << instance.Logs();
    }
  }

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

}  // namespace
