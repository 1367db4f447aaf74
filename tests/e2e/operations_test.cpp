// Operations of the service binary: its log configuration, graceful stop, health, metrics,
// the bearer token and compressed bodies, each switched on by the configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/ingest_service.h"
#include "e2e/test_database.h"
#include "project/http/tls_probe.h"
#include "support/certificates.h"
#include "support/gzip.h"
#include "support/wait.h"
#include "toolkit/db/sql.h"

namespace {

using e2e::IngestService;
using e2e::TestDatabase;

// A running service on its own SQLite database with the given configuration members.
class OperationsTest : public ::testing::Test {
 protected:
  // Writes the datasource file and app.config.json into the service's folder, so it has to run
  // before Start(). The schema is applied here by the test, and an unavailable backend fails the
  // test with its reason.
  void Prepare(std::string_view httpMembers, std::string_view topMembers = {}) {
    std::string reason;
    db_ = TestDatabase::Make(e2e::AllBackends()[0], service_.Folder(), reason);
    ASSERT_TRUE(db_) << reason;
    ASSERT_FALSE(db_->ApplySchema());
    service_.WriteDatasourceFile(db_->DatasourceFile());
    service_.WriteAppConfig(httpMembers, topMembers);
  }

  std::optional<test::HttpResponse> Get(std::string_view path, const test::HeaderList& headers = {}) {
    return test::HttpClient(service_.Port()).Do("GET", path, {}, headers);
  }

  // Asks for the graceful stop and expects the process to exit with code 0.
  void StopGracefully() {
    // The wait is bounded, so a process that hangs on its way out fails the test after 20 s
    // instead of blocking the run.
    ASSERT_TRUE(service_.Running().Stop());
    const std::optional<test::ExitStatus> status = service_.Running().Wait(std::chrono::seconds(20));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->ExitedWith(0)) << *status;
  }

  // Declared before db_ and so destroyed after it: the database is made in this object's folder.
  IngestService service_;
  std::unique_ptr<TestDatabase> db_;
};

// Builds one request body of the given number of readings; t carries the reading's index, so
// readings of one body differ even where the device repeats.
std::string ReadingsBody(int readings) {
  std::string data;
  // Device numbers cycle through 80 values and keep four digits: reading 0 is 0010, reading 79 is
  // 0089 and reading 80 is 0010 again, with t:80.
  for (int i = 0; i < readings; ++i)
    data += "00" + std::to_string(10 + i % 80) + ":a\nt:" + std::to_string(i) + "\nh:1\n";
  return e2e::DataBody(data);
}

TEST_F(OperationsTest, LogConfigurationSendsStartupLinesToItsFileAndTheStopDrainsThem) {
  Prepare({}, R"("service":{"graceful-stop":true})");
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // service starts and reads it.
  std::ofstream(service_.Folder() + "/log.xml") << R"(<logging>
  <filter enabled="true"><type>file</type><level>INFO</level>
    <property name="filename">log/%E.log</property>
    <property name="format">[%L] %M</property></filter>
</logging>)";
  ASSERT_TRUE(service_.Start());
  // The log is read only after the process has exited, because the last expected line is written
  // during the stop itself.
  StopGracefully();

  std::string logFile, dumpFile;
  for (const auto& entry : std::filesystem::directory_iterator(service_.Folder() + "/log")) {
    std::string name = entry.path().filename().string();
    // regex_match has to cover the whole name, so 12345678.log is taken as the log while
    // 12345678-fatal-dump.log falls through to the next check.
    if (std::regex_match(name, std::regex(R"(\d{8}\.log)"))) logFile = entry.path().string();
    if (name.ends_with("-fatal-dump.log")) dumpFile = entry.path().string();
  }
  ASSERT_FALSE(logFile.empty());
  EXPECT_FALSE(dumpFile.empty());
  const std::string port = std::to_string(service_.Port());
  // The whole file is compared, so one more INFO record, a missing one or another order fails the
  // test. A change to a startup or stop message has to be made here too.
  EXPECT_EQ(test::Process::ReadAll(logFile),
            "[INFO] 加载配置文件成功:app.config.json\r\n"
            "[INFO] 加载数据源:1,配置文件[datasource.config.json]\r\n"
            "[INFO] 启动Http服务:127.0.0.1:" +
                port +
                "\r\n"
                "[INFO] Http服务已停止:127.0.0.1:" +
                port + "\r\n");
}

TEST_F(OperationsTest, StopSignalLetsRequestsInFlightFinishAndKeepsEveryAcknowledgedRow) {
  Prepare(R"("shutdown-timeout":10)", R"("service":{"graceful-stop":true})");
  ASSERT_TRUE(service_.Start());
  const std::string body = ReadingsBody(200);
  // Written by all eight client threads, hence atomic. A request without a reply is counted in
  // neither.
  std::atomic<int> acknowledged{0}, other{0};
  std::atomic<bool> stopSent{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto reply = service_.Post(body);
        if (!reply) {
          if (stopSent) return;  // refused once the server stopped accepting
          continue;
        }
        if (reply->status == 200 && reply->body == R"({"code":0})")
          ++acknowledged;
        else
          ++other;
      }
    });
  }
  // EXPECT rather than ASSERT: returning from here would destroy joinable threads, which ends the
  // whole test program through std::terminate.
  EXPECT_TRUE(test::WaitUntil([&] { return acknowledged.load() > 0; })) << "no request served before the stop";
  // Set before the signal, so a client whose request is cut off by the stop already sees the flag
  // and leaves, while a failure before the stop just moves on to its next request.
  stopSent = true;
  StopGracefully();
  for (auto& t : clients) t.join();
  EXPECT_GT(acknowledged.load(), 0);
  // During the stop a request is either answered as stored or not answered; an error reply would
  // be counted here.
  EXPECT_EQ(other.load(), 0);
  // Equality checks both directions: 37 acknowledged requests need exactly 7400 rows, so a lost
  // row fails, and so does a request stored without its reply.
  EXPECT_EQ(db_->CountRows(), acknowledged.load() * 200);
  EXPECT_NE(service_.Stdout().find("Http服务已停止"), std::string::npos);
}

// The files of conf/ as scripts/run installs them, only the port moved: the README's example
// is stored, health and metrics answer, and a stop ends the run cleanly.
TEST_F(OperationsTest, ShippedConfigurationServesTheReadmeExample) {
  const std::string conf = std::string(INGEST_SOURCE_DIR) + "/conf/";
  std::string app = test::Process::ReadAll(conf + "app.config.json");
  const std::string shippedAddress = "127.0.0.1:8080";
  // Without this check a changed address in the shipped file would make replace() throw on npos
  // instead of failing with the file's text.
  ASSERT_NE(app.find(shippedAddress), std::string::npos) << app;
  app.replace(app.find(shippedAddress), shippedAddress.size(), "127.0.0.1:" + std::to_string(service_.Port()));
  std::ofstream(service_.Folder() + "/app.config.json") << app;
  for (const char* file : {"datasource.config.json", "log.xml"}) {
    std::filesystem::copy_file(conf + file, service_.Folder() + "/" + file);
  }
  // The shipped datasource file is copied unchanged, so this path has to be the one it leads the
  // service to; the rows are read back through this same connection at the end.
  auto [db, err] = toolkit::db::Open("sqlite3", service_.Folder() + "/device-ingest.db");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(db->Exec(test::Process::ReadAll(conf + "schema/sqlite.sql")).second);

  ASSERT_TRUE(service_.Start()) << service_.Logs();
  auto reply = service_.Post(e2e::DataBody("0010:temp\nt:21.5\nh:40.2\n0011:temp\nt:22.0\nh:41.0"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"code":0})");
  for (const char* path : {"/healthz", "/metrics"}) {
    auto probe = Get(path);
    ASSERT_TRUE(probe) << path;
    EXPECT_EQ(probe->status, 200) << path;
  }
  StopGracefully();
  auto [rows, readErr] = db->Query("SELECT fsid, fval1, fval2 FROM device_rt ORDER BY fsid");
  ASSERT_FALSE(readErr) << readErr.Message();
  ASSERT_EQ(rows.size(), 2u);
  // Ordered by fsid, the second row is device 0011 and column 1 its fval1. The trailing zero shows
  // that the value is kept as the text that was sent.
  EXPECT_EQ(*rows[1][1].Text(), "22.0");
  (void)db->Close();
}

TEST_F(OperationsTest, HealthFollowsTheDatabase) {
  Prepare(R"("health-path":"/healthz")");
  ASSERT_TRUE(service_.Start());
  auto expectHealth = [&](int status, std::string_view body) {
    auto reply = Get("/healthz");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->body, body);
  };
  // The process's clock cannot be moved: a change shows once the cached answer is a second old.
  auto awaitHealth = [&](int status) {
    // Polls, because a single request could still get the cached answer from before the change.
    // Only the status is awaited; the body is checked by the expectHealth call that follows.
    EXPECT_TRUE(test::WaitUntil([&] {
      auto reply = Get("/healthz");
      return reply && reply->status == status;
    })) << status;
  };
  expectHealth(200, R"({"code":0})");
  // Renaming takes the table away while the database stays reachable, and renaming it back
  // restores it without applying the schema again.
  ASSERT_FALSE(db_->Exec("ALTER TABLE device_rt RENAME TO device_rt_away"));
  awaitHealth(503);
  expectHealth(503, R"({"code":503})");
  ASSERT_FALSE(db_->Exec("ALTER TABLE device_rt_away RENAME TO device_rt"));
  awaitHealth(200);
  expectHealth(200, R"({"code":0})");
}

// Every sample of a Prometheus text page, "name{labels}" -> value; fails the test on a line
// that is neither a comment nor a sample.
std::map<std::string, double> ParsePrometheus(const std::string& page) {
  static const std::regex comment(R"(# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .*)");
  // Group 1 is the name with its labels and group 4 the value; groups 2 and 3 only serve the label
  // list. The line x_total{code="200"} 5 gives the key x_total{code="200"} and the value 5.
  static const std::regex sample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"]*")*\})?) ([-+0-9.eE]+|\+Inf|NaN))");
  std::map<std::string, double> samples;
  std::istringstream lines(page);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (line.empty() || std::regex_match(line, comment)) continue;
    EXPECT_TRUE(std::regex_match(line, m, sample)) << line;
    // After a failed match m is empty, so a malformed line is reported above and skipped here.
    // std::stod also reads the +Inf and NaN that the pattern lets through.
    if (!m.empty()) samples[m[1]] = std::stod(m[4]);
  }
  return samples;
}

TEST_F(OperationsTest, MetricsCountWhatWasSent) {
  Prepare(R"("metrics-path":"/metrics")");
  ASSERT_TRUE(service_.Start());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(service_.Post(ReadingsBody(2))->body, R"({"code":0})");
  // The first body is JSON that breaks off, the second holds a lone UTF-8 lead byte with no
  // continuation byte. Both are counted as unreadable below.
  for (const std::string body : {"{\"data\":", "{\"data\":\"\xC3\"}"}) {
    ASSERT_EQ(service_.Post(body)->body, R"({"code":400})");
  }
  auto deflated = test::HttpClient(service_.Port())
                      .Do("POST", e2e::kIngestPath, ReadingsBody(1), {{"Content-Encoding", "deflate"}});
  ASSERT_TRUE(deflated);
  ASSERT_EQ(deflated->status, 415);
  ASSERT_EQ(Get("/nowhere")->status, 404);
  auto page = Get("/metrics");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->Header("Content-Type").find("text/plain"), std::string::npos);
  std::map<std::string, double> samples = ParsePrometheus(page->body);
  // Three requests of two readings each. operator[] yields 0 for a name the page lacks, so the
  // checks for other numbers also prove that the sample is there.
  EXPECT_EQ(samples["ingest_readings_stored_total"], 6);
  EXPECT_EQ(samples["ingest_groups_failed_total"], 0);
  EXPECT_EQ(samples["ingest_bodies_unreadable_total"], 2);
  // Three stored and two unreadable bodies: a code of 400 in the body still travels as HTTP 200.
  EXPECT_EQ(samples[R"(ingest_http_requests_total{code="200"})"], 5);
  EXPECT_EQ(samples[R"(ingest_http_requests_total{code="415"})"], 1);
  EXPECT_EQ(samples[R"(ingest_http_requests_total{code="404"})"], 1);
  // 5 + 1 + 1 requests; the request for the metrics page is not yet in the numbers it returns. The
  // +Inf bucket is cumulative and so equals this count.
  EXPECT_EQ(samples["ingest_http_request_duration_seconds_count"], 7);
  EXPECT_EQ(samples[R"(ingest_http_request_duration_seconds_bucket{le="+Inf"})"], 7);
  EXPECT_EQ(db_->CountRows(), 6);
  EXPECT_GT(samples["ingest_log_records_accepted_total"], 0);
}

TEST_F(OperationsTest, TokenGuardsTheIngestionPathAndIsNeverLogged) {
  Prepare(R"("auth-token":"s3cret-token")");
  ASSERT_TRUE(service_.Start());
  test::HttpClient client(service_.Port());
  const std::string body = ReadingsBody(1);
  // Refused in turn: no header, a wrong token, and the right token without the Bearer scheme.
  for (const test::HeaderList& headers : {test::HeaderList{}, test::HeaderList{{"Authorization", "Bearer wrong"}},
                                          test::HeaderList{{"Authorization", "s3cret-token"}}}) {
    auto reply = client.Do("POST", e2e::kIngestPath, body, headers);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
  }
  EXPECT_EQ(db_->CountRows(), 0);
  auto reply = client.Do("POST", e2e::kIngestPath, body, {{"Authorization", "Bearer s3cret-token"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"code":0})");
  EXPECT_EQ(db_->CountRows(), 1);
  // Searched last, after the token has been sent both in a refused request and in an accepted one.
  EXPECT_EQ(service_.Logs().find("s3cret-token"), std::string::npos);
}

TEST_F(OperationsTest, GzipBodiesAreStoredAndABombIsRefused) {
  Prepare(R"("accept-gzip":true,"max-body-size":"1M")");
  ASSERT_TRUE(service_.Start());
  test::HttpClient client(service_.Port());
  const test::HeaderList gzip{{"Content-Encoding", "gzip"}, {"Content-Type", "application/json"}};
  auto reply = client.Do("POST", e2e::kIngestPath, test::Gzip(ReadingsBody(3)), gzip);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"code":0})");
  EXPECT_EQ(db_->CountRows(), 3);

  // 10 MiB of zeros shrink to under 64 KiB, far below the 1M limit, so the 413 can only come from
  // the unpacked size.
  const std::string bomb = test::Gzip(std::string(10 << 20, '\0'));
  ASSERT_LT(bomb.size(), 64u << 10);
  // A new client for each request from here on, so that no check depends on a connection outliving
  // a refusal.
  reply = test::HttpClient(service_.Port()).Do("POST", e2e::kIngestPath, bomb, gzip);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 413);

  // The body is not compressed at all: the header alone leads to the 415, even with gzip switched
  // on.
  reply = test::HttpClient(service_.Port())
              .Do("POST", e2e::kIngestPath, ReadingsBody(3), {{"Content-Encoding", "deflate"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 415);
  EXPECT_EQ(db_->CountRows(), 3);
}

TEST_F(OperationsTest, WithoutAcceptGzipCompressedBodiesAre415) {
  Prepare({});
  ASSERT_TRUE(service_.Start());
  for (const char* coding : {"gzip", "deflate"}) {
    auto reply = test::HttpClient(service_.Port())
                     .Do("POST", e2e::kIngestPath, test::Gzip(ReadingsBody(3)), {{"Content-Encoding", coding}});
    ASSERT_TRUE(reply) << coding;
    EXPECT_EQ(reply->status, 415) << coding;
    // Tells the client which coding to fall back to: identity means an uncompressed body.
    EXPECT_EQ(reply->Header("Accept-Encoding"), "identity") << coding;
  }
  EXPECT_EQ(db_->CountRows(), 0);
}

TEST_F(OperationsTest, ClientCertificatesAreRequiredAndAReloadRequestReloadsTheServerCertificate) {
  const std::string& dir = service_.Folder();
  // The order matters: client names ca as its issuer, so ca has to exist first. MakeCert returns
  // an empty string on success.
  for (auto [name, ca] : {std::pair{"ca", ""}, {"client", "ca"}, {"first", ""}, {"second", ""}})
    ASSERT_EQ(test::MakeCert(dir, name, ca), "");
  // The configuration names server.pem and server.key, so changing the certificate later means
  // installing another pair under the same names.
  test::InstallCert(dir, "first", "server");
  Prepare(R"("ssl-certfile":"server.pem","ssl-keyfile":"server.key","ssl-client-ca":"ca.pem")",
          R"("service":{"reload-on-sighup":true})");
  ASSERT_TRUE(service_.Start());

  // Judged by the reply and not by the handshake: in TLS 1.3 a client can finish its side before
  // the server has rejected the missing certificate.
  EXPECT_FALSE(test::ProbeTls(service_.Port()).replied);
  test::TlsProbe probe = test::ProbeTls(service_.Port(), dir + "/client.pem", dir + "/client.key");
  EXPECT_TRUE(probe.replied);
  EXPECT_NE(probe.peerSubject.find("CN=first"), std::string::npos) << probe.peerSubject;

  test::InstallCert(dir, "second", "server");
  ASSERT_TRUE(service_.Running().Reload());
  // The reload runs in the service's process after the request returns; probing before this line
  // is logged could still meet the first certificate.
  ASSERT_TRUE(service_.LogsContain("已重新加载HTTPS证书"));
  probe = test::ProbeTls(service_.Port(), dir + "/client.pem", dir + "/client.key");
  // The client certificate is presented again, which shows that the client CA still accepts it
  // after the reload.
  EXPECT_TRUE(probe.replied);
  EXPECT_NE(probe.peerSubject.find("CN=second"), std::string::npos) << probe.peerSubject;
}

}  // namespace
