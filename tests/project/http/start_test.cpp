// Starting the server from the configuration: the keys, the log lines and the
// process-wide running server.
#include "project/http/start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "support/capture_logger.h"
#include "support/certificates.h"
#include "support/http_client.h"
#include "support/system_texts.h"
#include "support/temp_dir.h"

namespace project::http {
namespace {

using namespace std::chrono_literals;

project::json::SuperValue Conf(const std::string& json) {
  auto [conf, err] = project::json::NewSVFromBuf(json);
  EXPECT_FALSE(err) << err.Message() << " in " << json;
  return conf;
}

// StartHttpSvrFromConfEx on a thread of its own, for a configuration that serves.
class ServingFromConf {
 public:
  // Returns once the server has a port, so a test can connect right away. When the start function
  // ends early or ten seconds of sleeps pass, the test is marked as failed and Port() stays 0.
  explicit ServingFromConf(const std::string& json) : conf_(Conf(json)) {
    // Started in the body and not in the initialiser list, because done_, result_ and port_ are
    // declared after thread_ and would not be initialised yet.
    thread_ = std::thread([this] {
      result_ = StartHttpSvrFromConfEx(conf_);
      // Set last, so the polling loop gives up as soon as the start function has returned instead
      // of waiting out the ten seconds.
      done_ = true;
    });
    for (auto waited = 0ms; waited < 10s && !done_; waited += 10ms) {
      if (auto server = RunningHttpServer(); server && server->Port() != 0) {
        port_ = server->Port();
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the server did not start listening";
  }
  ~ServingFromConf() {
    // Destroying a joinable std::thread ends the process, so a test that did not call Stop is
    // cleaned up here. After an explicit Stop the thread is no longer joinable and nothing happens
    // twice.
    if (thread_.joinable()) Stop();
  }

  std::uint16_t Port() const { return port_; }
  // Closes the running server; StartHttpSvrFromConfEx's result.
  bool Stop() {
    // Close has to come before join, since the thread stays in StartHttpSvrFromConfEx while the
    // server serves. If the start had already failed there is no running server and join alone is
    // enough.
    if (auto server = RunningHttpServer()) server->Close();
    thread_.join();
    // result_ is a plain bool; reading it is fine only because join has finished the thread that
    // writes it.
    return result_;
  }

 private:
  project::json::SuperValue conf_;
  std::thread thread_;
  std::atomic<bool> done_{false};
  bool result_ = false;
  std::uint16_t port_ = 0;
};

// The logger, the certificate folder and the route are set up once for the whole suite. Log lines
// are the state that could leak between tests, so SetUp clears them.
class StartTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    logger = std::make_shared<test::CaptureLogger>();
    toolkit::log::SetLogger(logger);
    certDir = new test::TempDir();
    ASSERT_EQ(test::MakeSelfSignedCert(certDir->Path()), "");
    // Registered without a mux of its own, as servers started from a configuration are given no
    // router by the caller.
    HandleFunc("/start-test/hello", [](ResponseWriter& w, const Request& r) { w.Write("hello " + r.Body); });
  }
  static void TearDownTestSuite() {
    delete certDir;
    certDir = nullptr;
  }
  void SetUp() override { logger->Clear(); }

  static std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    for (const auto& line : logger->Lines()) {
      // The level becomes part of the compared text, so a line with the right words but the wrong
      // level fails; any level other than error or info shows as "? ".
      lines.push_back((line.level == toolkit::log::kLevelError  ? "E "
                       : line.level == toolkit::log::kLevelInfo ? "I "
                                                                : "? ") +
                      line.message);
    }
    return lines;
  }

  static std::shared_ptr<test::CaptureLogger> logger;
  static test::TempDir* certDir;
};
std::shared_ptr<test::CaptureLogger> StartTest::logger;
test::TempDir* StartTest::certDir = nullptr;

TEST_F(StartTest, WithoutAnAddressNothingStartsAndNothingIsLogged) {
  // Four ways to have no address: no section, an empty text, a flat key named "http.addr" that is
  // not taken as a path, and a certificate without an address.
  const char* confs[] = {"{}", R"({"http":{"addr":""}})", R"({"http.addr":"127.0.0.1:0"})",
                         R"({"http":{"ssl-certfile":"cert.pem"}})"};
  for (const char* json : confs) {
    SCOPED_TRACE(json);
    // Runs on the test's own thread, so a configuration that did start serving would hang here
    // instead of returning false.
    EXPECT_FALSE(StartHttpSvrFromConfEx(Conf(json)));
  }
  EXPECT_FALSE(StartHttpSvrFromConfEx(project::json::SuperValue()));
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(RunningHttpServer(), nullptr);
}

TEST_F(StartTest, ServesPlainHttpOnTheConfiguredAddress) {
  for (std::string addr : {"127.0.0.1:0", ":0"}) {
    SCOPED_TRACE(addr);
    // SetUp clears the log once per test, but this test starts two servers and compares the full
    // list for each.
    logger->Clear();
    ServingFromConf serving(R"({"http":{"addr":")" + addr + R"("}})");
    test::HttpClient client(serving.Port());
    auto response = client.Do("POST", "/start-test/hello", "there");
    ASSERT_TRUE(response) << client.LastError();
    EXPECT_EQ(response->body, "hello there");
    // The trailing slash makes it a different path, which the registered route does not match.
    EXPECT_EQ(client.Do("GET", "/start-test/hello/")->status, 404);
    EXPECT_TRUE(serving.Stop());
    EXPECT_EQ(RunningHttpServer(), nullptr);
    // Stop uses Close, so the second line is an error with Serve's result; the stopped line
    // belongs to a graceful shutdown. The address is logged as configured, with port 0 and not the
    // port really in use.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"I 启动Http服务:" + addr, "E 启动Http服务失败:http: Server closed"}));
  }
}

TEST_F(StartTest, ServesHttpsWithTheConfiguredFiles) {
  const std::string dir = certDir->Path();
  ServingFromConf serving(R"({"http":{"addr":"127.0.0.1:0","ssl-certfile":")" + dir + R"(/cert.pem","ssl-keyfile":")" +
                          dir + R"(/key.pem"}})");
  test::HttpClient client(serving.Port(), true);
  ASSERT_TRUE(client.Connected()) << client.LastError();
  auto response = client.Do("POST", "/start-test/hello", "tls");
  ASSERT_TRUE(response) << client.LastError();
  EXPECT_EQ(response->body, "hello tls");
  EXPECT_TRUE(serving.Stop());
  EXPECT_EQ(Lines().front(), "I 启动HTTPS服务:127.0.0.1:0");
}

TEST_F(StartTest, TakesTheBodyLimitFromTheConfiguration) {
  ServingFromConf serving(R"({"http":{"addr":"127.0.0.1:0","max-body-size":"1K"}})");
  test::HttpClient client(serving.Port());
  // "1K" means 1024 bytes and the limit is inclusive: a body of 1024 passes and one byte more gets
  // 413.
  EXPECT_EQ(client.Do("POST", "/start-test/hello", std::string(1024, 'x'))->status, 200);
  EXPECT_EQ(client.Do("POST", "/start-test/hello", std::string(1025, 'x'))->status, 413);
}

TEST_F(StartTest, FailureToServeIsLoggedAfterTheStartLine) {
  const std::string dir = certDir->Path();
  std::ofstream(dir + "/garbage.pem") << "not a certificate\n";
  project::http::ServerOptions blockerOptions;
  blockerOptions.Addr = "127.0.0.1:0";
  // Listens but never serves; it holds its port until the test ends, so the first case finds that
  // address taken.
  Server blocker(blockerOptions);
  ASSERT_FALSE(blocker.Listen());
  const std::string taken = "127.0.0.1:" + std::to_string(blocker.Port());

  struct Case {
    std::string json;
    std::string info;
    std::string failure;  // a prefix of the failure line
  };
  // The first two cases fail on the address, the others on the TLS files. Naming a certificate is
  // enough to choose HTTPS: without a key file the start line is still the HTTPS one, and the
  // failure shows an empty path after "open". In the last case the two files are swapped, and the
  // prefix stops before saying which of them was refused.
  const Case cases[] = {
      {R"({"http":{"addr":")" + taken + R"("}})", "I 启动Http服务:" + taken,
       "E 启动Http服务失败:listen tcp " + taken + ": bind: " + test::kAddressInUse},
      {R"({"http":{"addr":"127.0.0.1"}})", "I 启动Http服务:127.0.0.1",
       "E 启动Http服务失败:listen tcp: address 127.0.0.1: missing port in address"},
      {R"({"http":{"addr":"127.0.0.1:0","ssl-certfile":")" + dir + R"(/missing.pem","ssl-keyfile":")" + dir +
           R"(/key.pem"}})",
       "I 启动HTTPS服务:127.0.0.1:0", "E 启动HTTPS服务失败:open " + dir + "/missing.pem: No such file or directory"},
      {R"({"http":{"addr":"127.0.0.1:0","ssl-certfile":")" + dir + R"(/cert.pem"}})", "I 启动HTTPS服务:127.0.0.1:0",
       "E 启动HTTPS服务失败:open : No such file or directory"},
      {R"({"http":{"addr":"127.0.0.1:0","ssl-certfile":")" + dir + R"(/garbage.pem","ssl-keyfile":")" + dir +
           R"(/key.pem"}})",
       "I 启动HTTPS服务:127.0.0.1:0", "E 启动HTTPS服务失败:tls: failed to load certificate " + dir + "/garbage.pem: "},
      {R"({"http":{"addr":"127.0.0.1:0","ssl-certfile":")" + dir + R"(/key.pem","ssl-keyfile":")" + dir +
           R"(/cert.pem"}})",
       "I 启动HTTPS服务:127.0.0.1:0", "E 启动HTTPS服务失败:tls: failed to load "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    logger->Clear();
    // True means that a start was attempted, not that it worked; the failure itself shows only in
    // the log.
    EXPECT_TRUE(StartHttpSvrFromConfEx(Conf(c.json)));
    auto lines = Lines();
    // Fatal, because the next lines index both entries.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.info);
    // Only the known beginning is compared, as the reason after it may come from the TLS library.
    // A line shorter than the prefix fails too, since substr then returns all of it.
    EXPECT_EQ(lines[1].substr(0, c.failure.size()), c.failure);
    EXPECT_EQ(RunningHttpServer(), nullptr);
  }
}

}  // namespace
}  // namespace project::http
