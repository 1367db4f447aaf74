// Bad input never takes the server down: malformed requests get 400 (431 for a huge header
// or header field, 501 for a transfer coding it cannot undo) and lose their connection,
// broken-off requests and abrupt disconnects are dropped, bodies beyond the memory bound
// are refused before they are read, connections beyond the cap make room, and a good
// request is still answered afterwards.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <thread>

#include "handler_gate.h"
#include "project/http/server/server_metrics.h"
#include "support/http_client.h"
#include "test_server.h"

namespace project::http {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;
using test::TestServer;

// Sends request on a new connection and expects a refusal with status that closes it;
// the reply is returned for further checks.
std::optional<test::HttpResponse> ExpectRefusedAndClosed(std::uint16_t port, const std::string& request, int status) {
  HttpClient client(port);
  EXPECT_TRUE(client.SendRaw(request));
  auto response = client.ReadResponse();
  EXPECT_TRUE(response) << client.LastError();
  if (!response) return response;
  EXPECT_EQ(response->status, status);
  EXPECT_EQ(response->Header("Connection"), "close");
  EXPECT_TRUE(client.WaitClosed(5s));
  return response;
}

std::string Repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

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
    // The default header limit: a single field of 64 KiB fits within it.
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
      {"request line too large", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 431},
      {"header too large",
       "GET /ok HTTP/1.1\r\nHost: a\r\n" + Repeat("X-Filler: " + std::string(1000, 'h') + "\r\n", 1100) + "\r\n", 431},
      {"field name of 64 KiB", "GET /x HTTP/1.1\r\nHost: x\r\n" + std::string(65536, 'a') + ": v\r\n\r\n", 431},
      {"field value of 100 KB", "GET /x HTTP/1.1\r\nHost: x\r\nX: " + std::string(100000, 'v') + "\r\n\r\n", 431},
      {"trailer field of 64 KiB",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(65536, 'a') +
           "\r\n\r\n",
       431},
      {"trailer name of 64 KiB",
       "POST /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" + std::string(65536, 'n') +
           ": v\r\n\r\n",
       431},
      {"endless trailer",
       "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" +
           Repeat("X-T: " + std::string(1000, 't') + "\r\n", 1200),
       431},
      {"endless chunk extension",
       "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(1200000, 'e'), 431},
      {"coding beneath chunked", "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       501},
      {"coding beneath chunked, two fields",
       "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
      {"body above the limit", "POST /ok HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n", 413},
      {"chunks above the limit", "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\n", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefusedAndClosed(server->Port(), c.request, c.status);
  }
  ExpectStillServing();
}

// Fields sent after a chunked body never pass for headers (an Authorization, a coding).
TEST_F(RobustnessTest, TrailerFieldsAreDropped) {
  mux.HandleFunc("/late",
                 [](ResponseWriter& w, const Request& r) { w.Write("[" + r.Headers.Get("X-Late") + "]" + r.Body); });
  HttpClient client(server->Port());
  ASSERT_TRUE(
      client.SendRaw("POST /late HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "2\r\nhi\r\n0\r\nX-Late: yes\r\n\r\n"));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response) << client.LastError();
  EXPECT_EQ(response->body, "[]hi");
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

namespace project::http {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;
using test::TestServer;

class BodyMemoryTest : public ::testing::Test {
 protected:
  BodyMemoryTest() {
    mux.HandleFunc("/hold", [this](ResponseWriter& w, const Request& r) {
      gate.Enter();  // holds the request, and so its body
      w.Write(std::to_string(r.Body.size()));
    });
    ServerOptions options = test::TestOptions(mux);
    options.MaxBodySize = 64 * 1024;
    options.MaxBodyMemory = 100 * 1024;
    server = std::make_unique<TestServer>(options);
  }
  ~BodyMemoryTest() override { gate.Release(); }

  static std::string Post(std::size_t size) {
    return "POST /hold HTTP/1.1\r\nHost: a\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(size, 'b');
  }

  ServeMux mux;
  test::HandlerGate gate;
  std::unique_ptr<TestServer> server;
};

TEST_F(BodyMemoryTest, ABodyBeyondTheBoundIsRefusedBeforeItIsReadAndCounted) {
  const auto& refused = project::http::ServerMetrics().bodiesRefused;
  const std::uint64_t refusedBefore = refused.Value();
  HttpClient held(server->Port());
  ASSERT_TRUE(held.SendRaw(Post(60 * 1024)));
  ASSERT_TRUE(gate.WaitEntered(1));

  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      // Only the header is sent: the answer must not wait for a body.
      {"declared length", "POST /hold HTTP/1.1\r\nHost: a\r\nContent-Length: 50000\r\n\r\n"},
      {"declared length, client waits for 100-continue",
       "POST /hold HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 50000\r\n\r\n"},
      // A chunked body is counted as it grows.
      {"chunked body that grows past it", "POST /hold HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                              Repeat("2000\r\n" + std::string(0x2000, 'c') + "\r\n", 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (auto response = ExpectRefusedAndClosed(server->Port(), c.request, 503)) {
      EXPECT_EQ(response->Header("Retry-After"), "1");
    }
  }
  EXPECT_EQ(refused.Value() - refusedBefore, std::size(cases));

  // A small body still fits beside the held one; once that one is answered its bytes are free.
  HttpClient small(server->Port());
  ASSERT_TRUE(small.SendRaw(Post(1000)));
  ASSERT_TRUE(gate.WaitEntered(2));
  gate.Release();
  for (auto [client, size] : {std::pair{&held, 60 * 1024}, std::pair{&small, 1000}}) {
    auto response = client->ReadResponse();
    ASSERT_TRUE(response) << client->LastError();
    EXPECT_EQ(response->body, std::to_string(size));
  }
  HttpClient after(server->Port());
  auto response = after.Do("POST", "/hold", std::string(60 * 1024, 'a'));
  ASSERT_TRUE(response) << after.LastError();
  EXPECT_EQ(response->status, 200);
}

// The server at its connection cap closes idle keep-alive connections first, then the ones
// that have waited longest without a request, and serves the newcomer.
TEST(ConnectionCapTest, MakesRoomForNewConnectionsInOrderOfWhatTheyCostToLose) {
  ServeMux mux;
  mux.HandleFunc("/ok", [](ResponseWriter& w, const Request&) { w.Write("ok"); });
  ServerOptions options = test::TestOptions(mux);
  options.MaxConnections = 8;
  options.IOThreads = 2;
  TestServer server(options);

  // A distinct age for each connection, with room for a loaded machine: a connection's age
  // starts on the server's side, after its reply or its accept, and the client goes on at once.
  constexpr auto kApart = 50ms;
  std::vector<std::unique_ptr<HttpClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<HttpClient>(server.Port()));
    ASSERT_TRUE(idle.back()->Do("GET", "/ok")) << idle.back()->LastError();
    std::this_thread::sleep_for(kApart);
  }
  std::vector<std::unique_ptr<HttpClient>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<HttpClient>(server.Port()));
    std::this_thread::sleep_for(kApart);
  }
  // Each newcomer beyond the cap costs the oldest connection of the cheapest kind.
  std::vector<std::unique_ptr<HttpClient>> newcomers;
  for (int i = 0; i < 6; ++i) {
    newcomers.push_back(std::make_unique<HttpClient>(server.Port()));
    auto& victim = i < 4 ? idle[static_cast<std::size_t>(i)] : silent[static_cast<std::size_t>(i - 4)];
    EXPECT_TRUE(victim->WaitClosed(2s)) << "newcomer " << i;
  }
  for (std::size_t i = 2; i < silent.size(); ++i) EXPECT_FALSE(silent[i]->WaitClosed(100ms)) << "silent " << i;
  for (auto& client : newcomers) {
    auto response = client->Do("GET", "/ok");
    ASSERT_TRUE(response) << client->LastError();
    EXPECT_EQ(response->body, "ok");
  }
}

TEST(ConnectionCapTest, AGoodClientIsServedPromptlyAmidManySilentConnections) {
  ServeMux mux;
  mux.HandleFunc("/ok", [](ResponseWriter& w, const Request&) { w.Write("ok"); });
  ServerOptions options = test::TestOptions(mux);
  options.MaxConnections = 16;
  TestServer server(options);

  std::vector<std::unique_ptr<HttpClient>> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(std::make_unique<HttpClient>(server.Port(), false, 1s));
  // Well under the silent ones' read time-out, with room for a loaded test machine.
  HttpClient good(server.Port(), false, 5s);
  auto response = good.Do("GET", "/ok");
  ASSERT_TRUE(response) << good.LastError();
  EXPECT_EQ(response->body, "ok");
  EXPECT_GT(project::http::ServerMetrics().connectionsShed.Value(), 0U);
}

}  // namespace
}  // namespace project::http
