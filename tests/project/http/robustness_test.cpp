// Bad input never takes the server down: malformed requests get 400 (431 for a huge
// header) and lose their connection, broken-off requests and abrupt disconnects are
// dropped, and a good request is still answered afterwards.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <random>
#include <thread>

#include "support/http_client.h"
#include "test_server.h"

namespace project::http {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;
using test::TestServer;

class RobustnessTest : public ::testing::Test {
 protected:
  RobustnessTest() {
    mux.HandleFunc("/ok", [](ResponseWriter& w, const Request& r) { w.Write("ok " + r.Body); });
    mux.HandleFunc("/slow", [](ResponseWriter& w, const Request&) {
      std::this_thread::sleep_for(300ms);
      w.Write(std::string(1 << 20, 's'));
    });
    ServerOptions options;
    options.Router = &mux;
    options.ReadTimeout = 2s;
    options.WriteTimeout = 2s;
    options.MaxBodySize = 4096;
    options.MaxHeaderBytes = 8192;
    server = std::make_unique<TestServer>(options);
  }

  void ExpectStillServing() {
    HttpClient client(server->Port());
    auto response = client.Do("POST", "/ok", "fine");
    ASSERT_TRUE(response) << client.LastError();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "ok fine");
  }

  ServeMux mux;
  std::unique_ptr<TestServer> server;
};

TEST_F(RobustnessTest, MalformedRequestsGetAnErrorAndTheirConnectionClosed) {
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"unknown version", "GET /ok HTTP/9.9\r\nHost: a\r\n\r\n", 400},
      {"missing target", "GET  HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"target without slash", "GET ok HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"bad escape in path", "GET /o%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"missing host", "GET /ok HTTP/1.1\r\n\r\n", 400},
      {"header without colon", "GET /ok HTTP/1.1\r\nHost: a\r\nBad Header\r\n\r\n", 400},
      {"space before colon", "GET /ok HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"control byte in value", std::string("GET /ok HTTP/1.1\r\nHost: a\r\nX: a") + '\0' + "b\r\n\r\n", 400},
      {"bad content length", "POST /ok HTTP/1.1\r\nHost: a\r\nContent-Length: abc\r\n\r\n", 400},
      {"two content lengths", "POST /ok HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"bad chunk size", "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n", 400},
      {"header too large", "GET /ok HTTP/1.1\r\nHost: a\r\nX: " + std::string(16384, 'h') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(server->Port());
    ASSERT_TRUE(client.SendRaw(c.request));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response) << client.LastError();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->Header("Connection"), "close");
    EXPECT_TRUE(client.WaitClosed(5s));
  }
  ExpectStillServing();
}

TEST_F(RobustnessTest, BrokenOffRequestsAndAbruptDisconnectsAreDropped) {
  const std::string header = "POST /ok HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n";
  const std::string partials[] = {"", "POS", "POST /ok HTTP/1.1\r\nHo", header, header + "only part of it"};
  for (const std::string& partial : partials) {
    for (bool reset : {false, true}) {
      HttpClient client(server->Port());
      ASSERT_TRUE(client.SendRaw(partial));
      if (reset) {
        client.Reset();
      } else {
        client.ShutdownWrite();
        EXPECT_TRUE(client.WaitClosed(5s));
      }
    }
  }
  // Peers that leave while their handler runs or while their reply is being written.
  for (int i = 0; i < 4; ++i) {
    HttpClient client(server->Port());
    ASSERT_TRUE(client.SendRaw("GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
    if (i % 2 == 1) std::this_thread::sleep_for(350ms);
    client.Reset();
  }
  ExpectStillServing();
}

// Random bytes, and valid requests with random bytes overwritten, on fresh connections:
// every one ends with some reply or a closed connection, never a hang or a crash.
TEST_F(RobustnessTest, RandomInputIsSurvived) {
  std::mt19937 random(20240611);
  const std::string valid = "POST /ok?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello";
  for (int round = 0; round < 200; ++round) {
    std::string input = valid;
    if (round % 2 == 0) {
      input.resize(1 + random() % 200);
      for (char& c : input) c = static_cast<char>(random() % 256);
    } else {
      for (int n = 0; n < 3; ++n) input[random() % input.size()] = static_cast<char>(random() % 256);
    }
    HttpClient client(server->Port(), false, 5s);
    ASSERT_TRUE(client.SendRaw(input));
    client.ShutdownWrite();
    if (auto response = client.ReadResponse()) {
      EXPECT_GE(response->status, 200) << "round " << round;
    }
    EXPECT_TRUE(client.WaitClosed(5s)) << "round " << round;
  }
  ExpectStillServing();
}

}  // namespace
}  // namespace project::http
