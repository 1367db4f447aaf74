// The server's operational pages and checks over loopback: the metrics page.
#include <gtest/gtest.h>

#include "project/http/server.h"
#include "support/http_client.h"
#include "test_server.h"
#include "toolkit/metrics/prometheus_text.h"

namespace project::http {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;
using test::TestServer;

class OpsTest : public ::testing::Test {
 protected:
  OpsTest() {
    mux.HandleFunc("/data", [this](ResponseWriter& w, const Request& r) {
      ++handled;
      w.Write("got " + r.Body);
    });
  }

  ServerOptions Options() {
    ServerOptions options;
    options.Router = &mux;
    options.ReadTimeout = 10s;
    options.WriteTimeout = 10s;
    options.MetricsPath = "/metrics";
    return options;
  }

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

  static double Requests(const test::PromPage& page, const std::string& code) {
    return page.Value("ingest_http_requests_total", {{"code", code}}).value_or(-1);
  }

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

  EXPECT_EQ(Requests(after, "200") - Requests(before, "200"), 3 + 1);  // and the first scrape
  EXPECT_EQ(Requests(after, "404") - Requests(before, "404"), 1);
  EXPECT_EQ(*after.Value("ingest_http_request_duration_seconds_count") -
                *before.Value("ingest_http_request_duration_seconds_count"),
            3 + 1 + 1);
  EXPECT_GE(after.Value("ingest_http_requests_in_flight"), 1);  // the scrape itself
  EXPECT_EQ(after.types["ingest_readings_stored_total"], "counter");
  EXPECT_EQ(after.types["ingest_db_errors_total"], "counter");
  EXPECT_EQ(handled.load(), 3);
}

}  // namespace
}  // namespace project::http
