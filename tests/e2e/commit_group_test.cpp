// Commit groups end to end: requests that wait together for the database writer are stored in
// one transaction, each answered only after the commit that holds its rows, each atomic.
// The test holds the database's write lock so that requests queue behind the one writer, and
// reads the service's metrics page to know when they have.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/backend_test.h"
#include "e2e/ingest_service.h"
#include "e2e/test_database.h"
#include "support/wait.h"
#include "toolkit/db/sql.h"

namespace {

using e2e::DataBody;
using e2e::DeviceRow;
using e2e::IngestService;

constexpr int kRequests = 12;
constexpr int kReadingsPerRequest = 2;

// Request i's body: readings with sids 100 i, 100 i + 1, ...; value1 of reading r is "v<i>_<r>",
// or longer than its column for the reading named by badReading.
std::string RequestBody(int i, int badReading = -1, int readings = kReadingsPerRequest) {
  std::string data;
  for (int r = 0; r < readings; ++r) {
    const std::string value =
        r == badReading ? std::string(65, 'x') : "v" + std::to_string(i) + "_" + std::to_string(r);
    char address[16];
    std::snprintf(address, sizeof address, "%x", 100 * i + r);
    data += std::string(data.empty() ? "" : "\n") + address + ":d\nt:" + value + "\nh:1";
  }
  return DataBody(data);
}

// The value of an unlabelled sample of the service's metrics page; nullopt when absent.
std::optional<double> Metric(const IngestService& service, const std::string& name) {
  test::HttpClient client(service.Port());
  auto page = client.Do("GET", "/metrics");
  if (!page) return std::nullopt;
  std::smatch match;
  if (!std::regex_search(page->body, match, std::regex("(^|\n)" + name + " ([0-9.e+-]+)"))) return std::nullopt;
  return std::stod(match[2]);
}

// Requests posted at once, each on its own connection, answered in any order.
class Posts {
 public:
  Posts(const IngestService& service, const std::vector<std::string>& bodies) : replies_(bodies.size()) {
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      clients_.emplace_back([this, &service, body = bodies[i], i] {
        // Long enough for two groups that each wait out the database's time-out.
        test::HttpClient client(service.Port(), false, std::chrono::seconds(40));
        replies_[i] = client.Do("POST", e2e::kIngestPath, body, {{"Content-Type", "application/json"}});
        ++answered_;
      });
    }
  }
  ~Posts() { Join(); }

  int Answered() const { return answered_; }
  const std::vector<std::optional<test::HttpResponse>>& Join() {
    for (std::thread& client : clients_) {
      if (client.joinable()) client.join();
    }
    return replies_;
  }

 private:
  std::vector<std::optional<test::HttpResponse>> replies_;
  std::atomic<int> answered_{0};
  std::vector<std::thread> clients_;
};

class CommitGroupTest : public e2e::BackendTest {
 protected:
  // One writer, so that requests queue behind it; extra: further top-level members.
  void Start(const std::string& extra = {}, const std::string& ingest = R"("writers":1)") {
    service_.WriteAppConfig(R"("metrics-path":"/metrics","shutdown-timeout":20)",
                            R"("ingest":{)" + ingest + "}" + (extra.empty() ? "" : "," + extra));
    ASSERT_TRUE(service_.Start()) << service_.Logs();
  }

  std::optional<double> Waiting() const { return Metric(service_, "ingest_requests_waiting_for_writer"); }

  // Requests the writer has taken and not answered: those in flight less those waiting for
  // it, less the metrics request that asks.
  std::optional<double> HeldByWriter() const {
    const auto inFlight = Metric(service_, "ingest_http_requests_in_flight");
    const auto waiting = Waiting();
    if (!inFlight || !waiting) return std::nullopt;
    return *inFlight - 1 - *waiting;
  }

  // Posts the first body, and once the writer holds it (blocked by the test) the others,
  // which queue behind it; returns once they all wait.
  void PostQueuedBehindOne(std::optional<Posts>& first, std::optional<Posts>& rest,
                           const std::vector<std::string>& bodies) {
    first.emplace(service_, std::vector<std::string>{bodies[0]});
    ASSERT_TRUE(test::WaitUntil([&] { return HeldByWriter() == 1; })) << service_.Logs();
    rest.emplace(service_, std::vector<std::string>(bodies.begin() + 1, bodies.end()));
    ASSERT_TRUE(test::WaitUntil([&] { return Waiting() == static_cast<double>(bodies.size() - 1); }))
        << service_.Logs();
  }

  // Posts bodies while the database's writes are blocked: the first request waits in the
  // writer, the others behind it. Checks that none is answered while its commit cannot have
  // happened, then lifts the block and returns the replies in the order of bodies.
  std::vector<std::optional<test::HttpResponse>> PostBehindABlock(const std::vector<std::string>& bodies) {
    auto block = db_->BlockWrites();
    EXPECT_TRUE(block);
    std::optional<Posts> first, rest;
    PostQueuedBehindOne(first, rest, bodies);
    EXPECT_EQ(first->Answered() + rest->Answered(), 0);
    if (block) (void)block->Rollback();
    std::vector<std::optional<test::HttpResponse>> replies = first->Join();
    for (const auto& reply : rest->Join()) replies.push_back(reply);
    return replies;
  }
};

TEST_P(CommitGroupTest, RequestsThatWaitedTogetherShareOneCommitAndKeepTheirOwnBatch) {
  Start();
  std::vector<std::string> bodies;
  for (int i = 1; i <= kRequests; ++i) bodies.push_back(RequestBody(i));
  for (const auto& reply : PostBehindABlock(bodies)) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"code":0})");
  }
  // The first request alone, then all the others in one commit.
  EXPECT_EQ(Metric(service_, "ingest_commit_rows_count"), 2);
  EXPECT_EQ(Metric(service_, "ingest_commit_rows_sum"), kRequests * kReadingsPerRequest);

  const std::vector<DeviceRow> rows = db_->DeviceRows("fsid");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRequests * kReadingsPerRequest));
  std::set<std::string> fids, batches;
  for (const DeviceRow& row : rows) {
    fids.insert(row.fid);
    batches.insert(row.fbatchid);
    // Every reading sits in its own request's batch: the same batch as the request's other reading.
    EXPECT_EQ(row.fbatchid,
              rows[static_cast<std::size_t>(&row - rows.data()) / kReadingsPerRequest * kReadingsPerRequest].fbatchid);
    EXPECT_EQ(row.fval1, "v" + std::to_string(row.fsid / 100) + "_" + std::to_string(row.fsid % 100));
  }
  EXPECT_EQ(fids.size(), rows.size());
  EXPECT_EQ(batches.size(), static_cast<std::size_t>(kRequests));
}

TEST_P(CommitGroupTest, ARequestRefusedForItsOwnValueCostsTheOthersInItsGroupNothing) {
  Start();
  constexpr int kBad = 5;
  std::vector<std::string> bodies;
  for (int i = 1; i <= kRequests; ++i) bodies.push_back(RequestBody(i, i == kBad ? 1 : -1));
  const auto replies = PostBehindABlock(bodies);
  for (int i = 1; i <= kRequests; ++i) {
    ASSERT_TRUE(replies[static_cast<std::size_t>(i - 1)]);
    EXPECT_EQ(replies[static_cast<std::size_t>(i - 1)]->body, i == kBad ? R"({"code":0,"failed":1})" : R"({"code":0})")
        << "request " << i;
  }
  const std::vector<DeviceRow> rows = db_->DeviceRows("fsid");
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(kRequests * kReadingsPerRequest - 1));
  for (const DeviceRow& row : rows) EXPECT_NE(row.fsid, 100 * kBad + 1);
  EXPECT_TRUE(service_.LogsContain("err:")) << service_.Logs();
}

TEST_P(CommitGroupTest, ARequestLargerThanAGroupIsStoredAloneAndStaysAtomic) {
  Start({}, R"("writers":1,"max-rows-per-commit":3)");
  constexpr int kReadings = 8;
  struct Case {
    int request, badReading;
    const char* reply;
    std::int64_t rowsAfter;
  };
  for (const Case& c :
       {Case{1, -1, R"({"code":0})", kReadings}, Case{2, 5, R"({"code":0,"failed":1})", 2 * kReadings - 1}}) {
    auto reply = service_.Post(RequestBody(c.request, c.badReading, kReadings));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, c.reply) << "request " << c.request;
    EXPECT_EQ(db_->CountRows(), c.rowsAfter) << "request " << c.request;
  }
}

TEST_P(CommitGroupTest, AGroupTheDatabaseCannotServeIsAnswered503AndKeepsNothing) {
  // The SQLite ODBC driver waits for a lock as long as its own connection string says.
  if (GetParam().driver == "adodb" && !GetParam().postgres) GTEST_SKIP() << "no statement time-out";
  Start(R"("service":{"db-timeout":1})");
  std::vector<std::string> bodies;
  for (int i = 1; i <= kRequests; ++i) bodies.push_back(RequestBody(i));
  auto block = db_->BlockWrites();
  ASSERT_TRUE(block);
  Posts posts(service_, bodies);
  // Held past the time-out of the first request and of the group behind it.
  ASSERT_TRUE(test::WaitUntil([&] { return posts.Answered() == kRequests; }, std::chrono::seconds(60)));
  (void)block->Rollback();
  for (const auto& reply : posts.Join()) {
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"code":503})");
  }
  EXPECT_EQ(db_->CountRows(), 0);
  EXPECT_TRUE(service_.LogsContain("err:")) << service_.Logs();

  // The next group is stored.
  auto reply = service_.Post(RequestBody(99));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"code":0})");
  EXPECT_EQ(db_->CountRows(), kReadingsPerRequest);
}

TEST_P(CommitGroupTest, AGracefulStopStoresAndAnswersEveryRequestHandedToTheWriter) {
  Start(R"("service":{"graceful-stop":true})");
  std::vector<std::string> bodies;
  for (int i = 1; i <= kRequests; ++i) bodies.push_back(RequestBody(i));
  auto block = db_->BlockWrites();
  ASSERT_TRUE(block);
  std::optional<Posts> first, rest;
  PostQueuedBehindOne(first, rest, bodies);
  ASSERT_TRUE(service_.Running().Stop());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(first->Answered() + rest->Answered(), 0);
  (void)block->Rollback();
  for (Posts* posts : {&*first, &*rest}) {
    for (const auto& reply : posts->Join()) {
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, R"({"code":0})");
    }
  }
  const std::optional<test::ExitStatus> status = service_.Running().Wait(std::chrono::seconds(20));
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ExitedWith(0)) << *status;
  EXPECT_EQ(db_->CountRows(), kRequests * kReadingsPerRequest);
}

INSTANTIATE_TEST_SUITE_P(Backends, CommitGroupTest, ::testing::ValuesIn(e2e::AllBackends()),
                         [](const auto& info) { return info.param.name; });

// PostgreSQL: the writer's connection killed while its group waits on the server.
class CommitGroupPostgresTest : public CommitGroupTest {};

TEST_P(CommitGroupPostgresTest, AKilledConnectionFailsItsWholeGroupAndTheNextGroupIsStored) {
  Start();
  std::vector<std::string> bodies;
  for (int i = 1; i <= kRequests; ++i) bodies.push_back(RequestBody(i));
  auto block = db_->BlockWrites();
  ASSERT_TRUE(block);
  // Ends the session that waits for the table lock: the writer's. The activity view is read
  // afresh each time: within a transaction it is otherwise a snapshot.
  auto killWaitingWriter = [&] {
    return test::WaitUntil([&] {
      if (block->Exec("SELECT pg_stat_clear_snapshot()").second) return false;
      // OFFSET 0 keeps the sessions chosen before any is terminated: never the test's own.
      auto [rows, err] = block->Query(
          "SELECT pid FROM (SELECT pid FROM pg_stat_activity WHERE datname = current_database() "
          "AND pid <> pg_backend_pid() AND wait_event_type = 'Lock' OFFSET 0) waiting WHERE pg_terminate_backend(pid)");
      return !err && rows.size() == 1;
    });
  };
  std::optional<Posts> first, group;
  PostQueuedBehindOne(first, group, bodies);
  ASSERT_TRUE(killWaitingWriter());  // the first request's connection
  ASSERT_TRUE(test::WaitUntil([&] { return HeldByWriter() == kRequests - 1; })) << service_.Logs();
  ASSERT_TRUE(killWaitingWriter());  // the group's, a new one
  for (Posts* posts : {&*first, &*group}) {
    for (const auto& reply : posts->Join()) {
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->body, R"({"code":503})");
    }
  }
  (void)block->Rollback();
  EXPECT_EQ(db_->CountRows(), 0);

  auto reply = service_.Post(RequestBody(99));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"code":0})");
  EXPECT_EQ(db_->CountRows(), kReadingsPerRequest);
}

INSTANTIATE_TEST_SUITE_P(Postgres, CommitGroupPostgresTest, ::testing::Values(e2e::AllBackends()[2]),
                         [](const auto& info) { return info.param.name; });

}  // namespace
