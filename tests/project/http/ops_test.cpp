// The server's operational pages and checks over loopback: the metrics and health pages and
// the token check.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "project/http/health.h"
#include "project/http/server/server.h"
#include "support/http_client.h"
#include "support/wait.h"
#include "test_server.h"
#include "toolkit/metrics/prometheus_text.h"

namespace project::http {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;
using test::TestServer;

// The health cache's clock for one test, moved by the test; the steady clock again after.
class MovedHealthClock {
 public:
  // The installed function holds this object's address. The destructor therefore puts nullptr
  // back, and copying is deleted.
  MovedHealthClock() {
    SetHealthClockForTest([this] { return now_.load(); });
  }
  ~MovedHealthClock() { SetHealthClockForTest(nullptr); }
  MovedHealthClock(const MovedHealthClock&) = delete;
  MovedHealthClock& operator=(const MovedHealthClock&) = delete;

  // The load and the store are two steps, so only one thread may advance the clock; the atomic
  // serves the threads that read it meanwhile.
  void Advance(std::chrono::steady_clock::duration by) { now_.store(now_.load() + by); }

 private:
  // Starts at the real time and then stands still until Advance, so a cached result expires only
  // when a test says so.
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::now()};
};

class OpsTest : public ::testing::Test {
 protected:
  OpsTest() {
    mux.HandleFunc("/data", [this](ResponseWriter& w, const Request& r) {
      ++handled;
      w.Write("got " + r.Body);
    });
  }

  ServerOptions Options() {
    ServerOptions options = test::TestOptions(mux);
    options.MetricsPath = "/metrics";
    options.HealthPath = "/healthz";
    return options;
  }

  // Returns a value, so it can't use ASSERT, which needs a void function. A failed request is
  // recorded as a failure and yields an empty page.
  static test::PromPage Scrape(HttpClient& client, const test::HeaderList& headers = {}) {
    test::PromPage page;
    auto response = client.Do("GET", "/metrics", "", headers);
    EXPECT_TRUE(response) << client.LastError();
    if (!response) return page;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(test::ParseProm(response->body, page), "") << response->body;
    return page;
  }

  // A missing series reads as -1, not 0. A code absent from the first page and at 1 in the second
  // would give a difference of 2, so the tests also need the series to be there before its first
  // request.
  static double Requests(const test::PromPage& page, const std::string& code) {
    return page.Value("ingest_http_requests_total", {{"code", code}}).value_or(-1);
  }

  // Checks set by the tests capture their locals by reference; clearing the check keeps a later
  // test from calling into them.
  ~OpsTest() override { SetHealthCheck(nullptr); }

  ServeMux mux;
  std::atomic<int> handled{0};
};

TEST_F(OpsTest, MetricsPageCountsTheRequestsSent) {
  TestServer server(Options());
  HttpClient client(server.Port());
  test::PromPage before = Scrape(client);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(client.Do("POST", "/data", "x")->status, 200);
  ASSERT_EQ(client.Do("GET", "/nowhere")->status, 404);
  test::PromPage after = Scrape(client);

  // A scrape is counted only after its own page is made. The one behind "before" is thus missing
  // there and appears in "after", giving 4, while the second scrape is in neither.
  EXPECT_EQ(Requests(after, "200") - Requests(before, "200"), 3 + 1);  // and the first scrape
  EXPECT_EQ(Requests(after, "404") - Requests(before, "404"), 1);
  // Durations are counted whatever the status: three posts, the 404 and the first scrape make 5.
  EXPECT_EQ(*after.Value("ingest_http_request_duration_seconds_count") -
                *before.Value("ingest_http_request_duration_seconds_count"),
            3 + 1 + 1);
  EXPECT_GE(after.Value("ingest_http_requests_in_flight"), 1);  // the scrape itself
  EXPECT_EQ(handled.load(), 3);
}

TEST_F(OpsTest, HealthFollowsTheCheckThroughItsCache) {
  // The clock and the flag are declared ahead of the server, so they are destroyed after it and no
  // server thread can use them once they are gone.
  MovedHealthClock clock;
  std::atomic<bool> up{true};
  SetHealthCheck([&up] { return up.load(); });
  TestServer server(Options());
  HttpClient client(server.Port());
  // Joins status and body so that one comparison covers both; without a reply it gives an empty
  // string, which matches none of the expected values.
  auto probe = [&client] {
    auto response = client.Do("GET", "/healthz");
    EXPECT_TRUE(response) << client.LastError();
    if (!response) return std::string();
    EXPECT_EQ(response->Header("Content-Type"), "application/json");
    return std::to_string(response->status) + " " + response->body;
  };
  EXPECT_EQ(probe(), R"(200 {"code":0})");
  up = false;
  EXPECT_EQ(probe(), R"(200 {"code":0})") << "answered from the cache";
  // Enough to expire the cached result. The check is then run again and the change shows, here
  // from up to down and below from down to up.
  clock.Advance(1100ms);
  EXPECT_EQ(probe(), R"(503 {"code":503})");
  up = true;
  clock.Advance(1100ms);
  EXPECT_EQ(probe(), R"(200 {"code":0})");
  EXPECT_EQ(handled.load(), 0);
}

// Calls Healthy() directly from four threads, without a server, to show that the cache also holds
// down the number of checks under concurrent callers.
TEST_F(OpsTest, ManyProbesCallTheCheckAboutOnceASecond) {
  MovedHealthClock clock;
  std::atomic<int> calls{0};
  SetHealthCheck([&calls] {
    ++calls;
    return true;
  });
  std::atomic<bool> stop{false};
  std::atomic<int> probed{0};
  std::vector<std::thread> probes;
  for (int t = 0; t < 4; ++t) {
    probes.emplace_back([&] {
      while (!stop) {
        EXPECT_TRUE(Healthy());
        ++probed;
      }
    });
  }
  // 1.5 s in steps of 100 ms, each probed a few times.
  for (int step = 0; step < 15; ++step) {
    const int before = probed.load();
    // Waits for four more finished probes in total, from whichever threads. Without it the clock
    // could run through its 1.5 s before the threads had probed at all. It is an EXPECT because
    // returning early would destroy threads not yet joined, which ends the process.
    EXPECT_TRUE(test::WaitUntil([&] { return probed.load() >= before + 4; })) << step;
    clock.Advance(100ms);
  }
  stop = true;
  // After the joins the count of calls is final and no thread uses the locals any more.
  for (auto& t : probes) t.join();
  // With a result kept for about a second, checks fall due near 0 and 1000 ms, and the next would
  // come near 2000 ms, past the 1500 ms covered. The upper bound leaves room for one extra.
  EXPECT_GE(calls.load(), 2);
  EXPECT_LE(calls.load(), 3);
}

TEST_F(OpsTest, HealthIsUnavailableWhileStopping) {
  TestServer server(Options());
  HttpClient client(server.Port());
  // The server's 100 Continue tells that the header is in, so the probe is in flight when the
  // stop begins; its body completes after.
  ASSERT_TRUE(
      client.SendRaw("POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\nab"));
  auto headerIn = client.ReadResponse();
  ASSERT_TRUE(headerIn) << client.LastError();
  ASSERT_EQ(headerIn->status, 100);
  // Shutdown gets a thread of its own because this thread must still send the rest of the request
  // it is waiting for.
  auto stopped = std::async(std::launch::async,
                            [&server] { return server.Get().Shutdown(std::chrono::steady_clock::now() + 10s); });
  while (!server.Get().Stopping()) std::this_thread::sleep_for(1ms);
  // Completes the four bytes declared, after "ab". As Stopping() was already true, the page is
  // answered during the stop, and with no check set the 503 comes from the stop alone.
  ASSERT_TRUE(client.SendRaw("cd"));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response) << client.LastError();
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, R"({"code":503})");
  EXPECT_FALSE(stopped.get());
}

TEST_F(OpsTest, TokenGuardsTheIngestionAndMetricsPathsOnly) {
  ServerOptions options = Options();
  options.AuthToken = "s3cret";
  // Only /data is listed; the cases show that /metrics is guarded as well without being named,
  // while /healthz and /open stay open.
  options.AuthPaths = {"/data"};
  mux.HandleFunc("/open", [](ResponseWriter& w, const Request&) { w.Write("open"); });
  TestServer server(options);
  HttpClient client(server.Port());

  struct Case {
    const char* path;
    const char* authorization;  // nullptr: no header
    int status;
  };
  // "s3cre" and "s3cret2" are there to catch a comparison that stops at the shorter of the two
  // strings. The scheme is required but matches in any case, and more than one space may follow
  // it.
  const Case cases[] = {
      {"/data", nullptr, 401},          {"/data", "Bearer wrong", 401},   {"/data", "Bearer s3cre", 401},
      {"/data", "Bearer s3cret2", 401}, {"/data", "Basic s3cret", 401},   {"/data", "s3cret", 401},
      {"/data", "Bearer", 401},         {"/metrics", nullptr, 401},       {"/metrics", "Bearer nope", 401},
      {"/data", "Bearer s3cret", 200},  {"/data", "bearer  s3cret", 200}, {"/metrics", "Bearer s3cret", 200},
      {"/healthz", nullptr, 200},       {"/open", nullptr, 200},
  };
  int allowedToData = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.authorization ? c.authorization : "(none)"));
    test::HeaderList headers;
    if (c.authorization) headers.emplace_back("Authorization", c.authorization);
    auto response = client.Do("POST", c.path, "x", headers);
    ASSERT_TRUE(response) << client.LastError();
    EXPECT_EQ(response->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(response->body, R"({"code":401})");
      EXPECT_EQ(response->Header("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(response->Header("Content-Type"), "application/json");
    } else if (std::string(c.path) == "/data") {
      ++allowedToData;
    }
  }
  // Two of the cases are allowed to /data, so the handler must have run exactly twice.
  EXPECT_EQ(handled.load(), allowedToData) << "the handler runs only with the right token";
}

}  // namespace
}  // namespace project::http

namespace project::http {
namespace {

using namespace std::chrono_literals;

// Every handler thread stuck (as on a database that does not answer): the metrics page still
// answers, and the health page answers 503 once its check passes the probe deadline.
TEST(OpsPagesTest, AnswerWhileEveryHandlerIsStuck) {
  // These outlive the server, which is declared later, since its handlers and the health check
  // hold references to them.
  std::mutex lock;
  std::condition_variable released;
  bool release = false;
  auto waitForRelease = [&] {
    std::unique_lock guard(lock);
    // The limit of 20 s covers a failed ASSERT, which leaves the test without setting release; the
    // waiting threads then go on by themselves.
    released.wait_for(guard, 20s, [&] { return release; });
  };
  ServeMux mux;
  std::atomic<int> stuck{0};
  mux.HandleFunc("/stuck", [&](ResponseWriter& w, const Request&) {
    ++stuck;
    waitForRelease();
    w.Write("done");
  });
  // The check hangs on the same condition as the handlers, so the health page can answer only by
  // giving up on it.
  SetHealthCheck([&] {
    waitForRelease();
    return true;
  });
  ServerOptions options = test::TestOptions(mux);
  // Two workers, so the two requests to /stuck below occupy them all.
  options.Workers = 2;
  options.MetricsPath = "/metrics";
  options.HealthPath = "/healthz";
  test::TestServer server(options);

  std::vector<std::unique_ptr<test::HttpClient>> blocked;
  for (int i = 0; i < 2; ++i) {
    blocked.push_back(std::make_unique<test::HttpClient>(server.Port()));
    ASSERT_TRUE(blocked.back()->SendRaw("GET /stuck HTTP/1.1\r\nHost: a\r\n\r\n"));
  }
  while (stuck.load() < 2) std::this_thread::sleep_for(5ms);

  test::HttpClient ops(server.Port(), false, 5s);
  auto metrics = ops.Do("GET", "/metrics");
  ASSERT_TRUE(metrics) << ops.LastError();
  EXPECT_EQ(metrics->status, 200);
  const auto asked = std::chrono::steady_clock::now();
  auto health = ops.Do("GET", "/healthz");
  ASSERT_TRUE(health) << ops.LastError();
  EXPECT_EQ(health->status, 503);
  // The two seconds are slack for a loaded machine on top of the probe deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kHealthProbeDeadline + 2s);

  {
    // Set under the lock, so a waiter that has just found release false can't miss the
    // notification before it sleeps.
    std::lock_guard guard(lock);
    release = true;
  }
  released.notify_all();
  for (auto& client : blocked) EXPECT_EQ(client->ReadResponse()->body, "done");
  // The check's run has returned once its result is in: it no longer uses this test's locals.
  while (!Healthy()) std::this_thread::sleep_for(10ms);
  // This test has no fixture to clear the check, which captures locals that are about to go.
  SetHealthCheck(nullptr);
}

}  // namespace
}  // namespace project::http
