// Acknowledged means stored: clients post readings while the PostgreSQL server is stopped
// and started again. Requests answer 503 while it is down, the service recovers by itself,
// and the table holds exactly the rows of the requests answered with code 0.
//
// The test runs a PostgreSQL cluster of its own (initdb and pg_ctl from beside PG_TEST_CTL,
// as scripts/pg-test-server does), so that stopping it disturbs no other test running at
// the same time on the shared server.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e/ingest_service.h"
#include "toolkit/db/sql.h"

namespace {

using namespace std::chrono_literals;

// A throwaway PostgreSQL cluster in a folder of its own, owned by the postgres user.
class PgCluster {
 public:
  // Empty with the reason when it cannot be made here.
  static std::unique_ptr<PgCluster> Make(std::string& reason) {
    const char* ctl = std::getenv("PG_TEST_CTL");
    if (ctl == nullptr || *ctl == '\0') {
      reason = "no PostgreSQL binaries (PG_TEST_CTL)";
      return nullptr;
    }
    if (::geteuid() != 0) {
      reason = "running a PostgreSQL cluster needs root (runuser -u postgres)";
      return nullptr;
    }
    std::unique_ptr<PgCluster> cluster(new PgCluster(ctl));
    const std::string initdb = std::filesystem::path(ctl).replace_filename("initdb").string();
    if (!cluster->Run("chown postgres " + cluster->dir_) ||
        !cluster->Run("runuser -u postgres -- " + initdb + " -D " + cluster->dir_ +
                      "/data -U svc -E UTF8 --locale=C.UTF-8 --auth=trust --no-sync") ||
        !cluster->Start()) {
      reason = "cannot set up a PostgreSQL cluster in " + cluster->dir_;
      return nullptr;
    }
    return cluster;
  }

  ~PgCluster() {
    Run(Ctl() + " -m immediate stop");
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool Start() {
    return Run(Ctl() + " -l " + dir_ + "/log -w -o \"-p " + std::to_string(port_) + " -k " + dir_ +
               " -c listen_addresses=127.0.0.1 -c fsync=off\" start");
  }
  bool Stop() { return Run(Ctl() + " -m fast stop"); }
  std::string Connstring() const {
    return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=postgres user=svc";
  }

 private:
  explicit PgCluster(std::string ctl) : ctl_(std::move(ctl)), port_(e2e::FreePort()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ingest-pg-restart-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  std::string Ctl() const { return "runuser -u postgres -- " + ctl_ + " -D " + dir_ + "/data"; }
  static bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

  std::string ctl_;
  std::uint16_t port_;
  std::string dir_;
};

// Request ids and their replies: code 0 or 503, -1 for no reply or any other one.
class Outcomes {
 public:
  void Record(int id, int code) {
    std::lock_guard lock(mu_);
    codes_[id] = code;
    ++counts_[code];
  }
  int Count(int code) {
    std::lock_guard lock(mu_);
    return counts_[code];
  }
  std::map<int, int> Codes() {
    std::lock_guard lock(mu_);
    return codes_;
  }

 private:
  std::mutex mu_;
  std::map<int, int> codes_;
  std::map<int, int> counts_;
};

int CodeOf(const std::optional<test::HttpResponse>& reply) {
  if (!reply || reply->status != 200) return -1;
  if (reply->body == R"({"code":0})") return 0;
  if (reply->body == R"({"code":503})") return 503;
  return -1;
}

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

TEST(IngestRestartTest, OnlyAcknowledgedRequestsAreStoredAcrossADatabaseRestart) {
  std::string reason;
  auto cluster = PgCluster::Make(reason);
  if (!cluster) GTEST_SKIP() << reason;
  {
    std::ifstream schema(std::string(INGEST_SOURCE_DIR) + "/conf/schema/postgres.sql");
    const std::string text((std::istreambuf_iterator<char>(schema)), std::istreambuf_iterator<char>());
    auto [db, err] = toolkit::db::Open("postgres", cluster->Connstring());
    ASSERT_FALSE(err = db->Exec(text).second) << err.Message();
    db->Close();
  }
  e2e::IngestService service;
  service.WriteDatasourceFile(e2e::DatasourceFile("main", "postgres", cluster->Connstring()));
  ASSERT_TRUE(service.Start()) << service.Logs();

  constexpr int kClients = 16;
  Outcomes outcomes;
  std::atomic<int> nextId{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      auto client = std::make_unique<test::HttpClient>(service.Port());
      while (!stop) {
        const int id = nextId++;
        const std::string r = "r" + std::to_string(id);
        auto reply = client->Do("POST", e2e::kIngestPath, e2e::DataBody("1:a\nt:" + r + "\nh:1\n2:b\nt:" + r + "\nh:2"));
        outcomes.Record(id, CodeOf(reply));
        if (!reply) client = std::make_unique<test::HttpClient>(service.Port());
      }
    });
  }
  const bool stored = WaitFor([&] { return outcomes.Count(0) >= 50; }, 30s);
  const bool stopped = stored && cluster->Stop();
  const bool refused = stopped && WaitFor([&] { return outcomes.Count(503) >= 50; }, 30s);
  const int storedBeforeRestart = outcomes.Count(0);
  const bool restarted = cluster->Start();
  const bool recovered = restarted && WaitFor([&] { return outcomes.Count(0) >= storedBeforeRestart + 50; }, 60s);
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_TRUE(stored && stopped && refused && restarted && recovered)
      << stored << stopped << refused << restarted << recovered << "\n" << service.Logs();
  EXPECT_EQ(outcomes.Count(-1), 0);

  auto [db, err] = toolkit::db::Open("postgres", cluster->Connstring());
  auto [rows, queryErr] = db->Query("SELECT fval1, count(*) FROM device_rt GROUP BY fval1");
  db->Close();
  ASSERT_FALSE(queryErr) << queryErr.Message();
  std::map<std::string, std::int64_t> rowsPerRequest;
  for (const auto& row : rows) row[1].AsInt64(rowsPerRequest[*row[0].Text()]);
  int acknowledged = 0;
  for (const auto& [id, code] : outcomes.Codes()) {
    const auto it = rowsPerRequest.find("r" + std::to_string(id));
    const std::int64_t kept = it == rowsPerRequest.end() ? 0 : it->second;
    if (code == 0) ++acknowledged;
    EXPECT_EQ(kept, code == 0 ? 2 : 0) << "request " << id << " answered " << code;
  }
  EXPECT_EQ(rowsPerRequest.size(), static_cast<std::size_t>(acknowledged));
}

}  // namespace
