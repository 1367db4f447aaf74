// The server over real loopback sockets: routing, both schemes, keep-alive, HTTP/1.0,
// limits, time-outs, failing handlers and Close.
#include "project/http/server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/certificates.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "test_server.h"

namespace project::http {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;
using test::TestServer;

// "<method> <path> <query> <body>" as text/plain.
void Echo(ResponseWriter& w, const Request& r) {
  w.Header().Set("Content-Type", "text/plain");
  // The separating spaces are written even around empty parts: a GET of /echo without query or
  // body gives "GET /echo  ", with two spaces at the end. Tests below compare against exactly
  // that.
  w.Write(r.Method + " " + r.Path + " " + r.RawQuery + " " + r.Body);
}

// Each test gets a fresh mux and count. The handler captures this, and servers are locals of the
// test bodies, so they are closed and joined before the fixture's members go away.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    mux.HandleFunc("/echo", [this](ResponseWriter& w, const Request& r) {
      // Counted before the reply is written, so a client that has its answer also sees its request
      // in calls.
      ++calls;
      Echo(w, r);
    });
  }

  // The options hold a pointer to mux, not a copy, so mux must outlive the server made from them.
  ServerOptions Options() { return test::TestOptions(mux); }

  ServeMux mux;
  // Requests that reached the "/echo" handler; atomic because handlers run on the server's threads
  // while the test reads it.
  std::atomic<int> calls{0};
};

// Runs each TEST_P once over plain HTTP and once over TLS, with the bool parameter choosing TLS.
class SchemeTest : public ServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The certificate is made once and shared by the suite's tests, hence the static pointer, which
  // TearDownTestSuite frees.
  static void SetUpTestSuite() {
    certDir = new test::TempDir();
    ASSERT_EQ(test::MakeSelfSignedCert(certDir->Path()), "");
  }
  static void TearDownTestSuite() {
    delete certDir;
    certDir = nullptr;
  }
  bool Tls() const { return GetParam(); }
  // An empty folder name makes TestServer skip UseTLS and serve plain HTTP.
  std::string CertDir() const { return Tls() ? certDir->Path() : ""; }

  static test::TempDir* certDir;
};
test::TempDir* SchemeTest::certDir = nullptr;

TEST_P(SchemeTest, AnswersOnOneKeptConnection) {
  TestServer server(Options(), CertDir());
  HttpClient client(server.Port(), Tls());
  ASSERT_TRUE(client.Connected()) << client.LastError();
  for (std::string body : {"first", "second"}) {
    auto response = client.Do("POST", "/echo?a=1", body);
    ASSERT_TRUE(response) << client.LastError();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->version, "HTTP/1.1");
    EXPECT_EQ(response->body, "POST /echo a=1 " + body);
    EXPECT_EQ(response->Header("Content-Type"), "text/plain");
    // The length follows the body: "POST /echo a=1 first" is 20 bytes, and the same line with
    // "second" is 21.
    EXPECT_EQ(response->Header("Content-Length"), std::to_string(response->body.size()));
    EXPECT_FALSE(response->Header("Date").empty());
  }
  EXPECT_EQ(calls.load(), 2);
}

TEST_P(SchemeTest, RoutesExactPathsWhateverTheMethod) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  const Case cases[] = {
      {"GET", "/echo", 200},     {"PUT", "/echo", 200},  {"DELETE", "/echo", 200}, {"PATCH", "/echo", 200},
      {"OPTIONS", "/echo", 200}, {"BREW", "/echo", 200}, {"GET", "/%65cho", 200},  {"GET", "http://h/echo?x", 200},
      {"GET", "/echo/", 404},    {"GET", "/", 404},      {"GET", "/ech", 404},     {"GET", "/ECHO", 404},
      {"POST", "/echo/x", 404},  {"OPTIONS", "*", 404},
  };
  TestServer server(Options(), CertDir());
  HttpClient client(server.Port(), Tls());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto response = client.Do(c.method, c.target);
    ASSERT_TRUE(response) << client.LastError();
    EXPECT_EQ(response->status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(response->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(response->body, "404 page not found\n");
    } else {
      // The echo starts with the method, so the text up to the first space shows that the handler
      // got it unchanged: "BREW /echo  " gives "BREW".
      EXPECT_EQ(response->body.substr(0, response->body.find(' ')), c.method);
    }
  }
}

TEST_P(SchemeTest, WrongSchemeIsTurnedAway) {
  TestServer server(Options(), CertDir());
  {
    HttpClient wrong(server.Port(), !Tls());
    // The mismatch may show as a failed connect or only as a request without a reply; both count
    // as turned away.
    if (wrong.Connected()) {
      EXPECT_FALSE(wrong.Do("GET", "/echo"));
    }
  }
  HttpClient client(server.Port(), Tls());
  auto response = client.Do("GET", "/echo");
  ASSERT_TRUE(response) << client.LastError();
  EXPECT_EQ(response->status, 200);
  // One call, from the matching client: the request sent with the wrong scheme never got as far as
  // the handler.
  EXPECT_EQ(calls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, SchemeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? std::string("Tls") : std::string("Plain"); });

TEST_F(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  TestServer server(Options());
  {
    HttpClient client(server.Port());
    ASSERT_TRUE(client.SendRaw("GET /echo HTTP/1.0\r\n\r\n"));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response) << client.LastError();
    EXPECT_EQ(response->version, "HTTP/1.0");
    EXPECT_EQ(response->body, "GET /echo  ");
    EXPECT_TRUE(client.WaitClosed(5s));
  }
  HttpClient client(server.Port());
  // The second turn sends on the same connection, so it fails if the server closed it after the
  // first reply. HTTP/1.0 closes by default, which makes the request's keep-alive header decisive
  // here.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.SendRaw("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response) << client.LastError();
    EXPECT_EQ(response->Header("Connection"), "keep-alive");
  }
}

TEST_F(ServerTest, ClientConnectionCloseEndsTheConnection) {
  TestServer server(Options());
  HttpClient client(server.Port());
  auto response = client.Do("GET", "/echo", "", {{"Connection", "close"}});
  ASSERT_TRUE(response) << client.LastError();
  EXPECT_EQ(response->Header("Connection"), "close");
  EXPECT_TRUE(client.WaitClosed(5s));
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer server(Options());
  HttpClient client(server.Port());
  // Both requests leave in one send, before any reply is read. Content-Length: 3 is what tells the
  // server that "one" ends the first body and the next POST starts a new request.
  ASSERT_TRUE(
      client.SendRaw("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\none"
                     "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\ntwo"));
  for (std::string body : {"one", "two"}) {
    auto response = client.ReadResponse();
    ASSERT_TRUE(response) << client.LastError();
    EXPECT_EQ(response->body, "POST /echo  " + body);
  }
}

TEST_F(ServerTest, HeadSendsTheLengthButNoBody) {
  TestServer server(Options());
  HttpClient client(server.Port());
  auto head = client.Do("HEAD", "/echo");
  ASSERT_TRUE(head) << client.LastError();
  // The handler writes "HEAD /echo  ", which is 12 bytes; the header must give that length
  // although the bytes themselves are held back.
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(std::string("HEAD /echo  ").size()));
  // Had body bytes followed, they would now be read as the next status line.
  auto next = client.Do("GET", "/echo");
  ASSERT_TRUE(next) << client.LastError();
  EXPECT_EQ(next->body, "GET /echo  ");
}

TEST_F(ServerTest, StatusWithoutBodyDropsTheBytesWritten) {
  mux.HandleFunc("/nothing", [](ResponseWriter& w, const Request&) {
    w.WriteHeader(204);
    // A 204 reply ends with its head, so these bytes must not reach the wire; the request that
    // follows on the same connection would read them as the start of its reply.
    w.Write("ignored");
  });
  TestServer server(Options());
  HttpClient client(server.Port());
  auto response = client.Do("GET", "/nothing");
  ASSERT_TRUE(response) << client.LastError();
  EXPECT_EQ(response->status, 204);
  EXPECT_FALSE(response->HasHeader("Content-Length"));
  auto next = client.Do("GET", "/echo");
  ASSERT_TRUE(next) << client.LastError();
  EXPECT_EQ(next->status, 200);
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimReplyBeforeTheBody) {
  TestServer server(Options());
  HttpClient client(server.Port());
  // Only the head is sent, and the four body bytes are held back until the interim reply has come.
  // A server that waited silently for the body would leave the read below without an answer.
  ASSERT_TRUE(client.SendRaw("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = client.ReadResponse();
  ASSERT_TRUE(interim) << client.LastError();
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.SendRaw("body"));
  auto response = client.ReadResponse();
  ASSERT_TRUE(response) << client.LastError();
  EXPECT_EQ(response->body, "POST /echo  body");
}

TEST_F(ServerTest, BodyAboveTheLimitGets413WithoutTheHandler) {
  ServerOptions options = Options();
  // The limit is inclusive: a body of 1024 bytes passes and one of 1025 does not.
  options.MaxBodySize = 1024;
  TestServer server(options);
  {
    HttpClient client(server.Port());
    auto atLimit = client.Do("POST", "/echo", std::string(1024, 'x'));
    ASSERT_TRUE(atLimit) << client.LastError();
    EXPECT_EQ(atLimit->status, 200);
  }
  // Chunk sizes are hexadecimal: 400 is 1024 bytes, just at the limit, and the next chunk of one
  // byte makes 1025. No size is declared up front, so the server has to add up the chunks.
  const std::string chunkedTooBig = "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
                                    std::string(1024, 'x') + "\r\n1\r\nx\r\n0\r\n\r\n";
  // No body follows this head, so the 413 has to come from the declared length alone.
  const std::string declaredTooBig = "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1025\r\n\r\n";
  for (const std::string& request : {declaredTooBig, chunkedTooBig}) {
    // Each request needs a connection of its own, because the server closes it after a 413.
    HttpClient client(server.Port());
    ASSERT_TRUE(client.SendRaw(request));
    auto response = client.ReadResponse();
    ASSERT_TRUE(response) << client.LastError();
    EXPECT_EQ(response->status, 413);
    EXPECT_EQ(response->Header("Connection"), "close");
    EXPECT_TRUE(client.WaitClosed(5s));
  }
  // The one call is the body at the limit; neither refused request ran the handler.
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ServerTest, ReadTimeOutCutsOffABodyThatKeepsTrickling) {
  ServerOptions options = Options();
  options.ReadTimeout = 300ms;
  TestServer server(options);
  HttpClient client(server.Port());
  ASSERT_TRUE(client.SendRaw("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 40\r\n\r\n"));
  // A byte every 50 ms: the connection is never idle, yet the body takes 2 s in all.
  for (int i = 0; i < 40; ++i) {
    // Sending fails once the server has closed the connection, which ends the loop early. With a
    // limit of 300 ms that comes after about six of the 40 bytes.
    if (!client.SendRaw("x")) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(client.WaitClosed(5s));
  // The body never became complete, so the handler was not run.
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ServerTest, IdleKeepAliveConnectionIsClosed) {
  ServerOptions options = Options();
  // The read time-out stays at the 10 s of TestOptions, so a close within the 5 s waited below
  // can't come from that one.
  options.IdleTimeout = 200ms;
  TestServer server(options);
  HttpClient client(server.Port());
  ASSERT_TRUE(client.Do("GET", "/echo")) << client.LastError();
  EXPECT_TRUE(client.WaitClosed(5s));
}

// The time-outs run from each request anew: a connection that keeps asking for more than
// twice its time-outs stays open, and is closed once it falls silent.
TEST_F(ServerTest, TimeOutsRunFromEachRequestAnew) {
  ServerOptions options = Options();
  options.ReadTimeout = 500ms;
  options.IdleTimeout = 500ms;
  TestServer server(options);
  HttpClient client(server.Port());
  // Twelve pauses of 100 ms add up to at least 1.2 s, more than twice the 500 ms limits, while
  // each single pause stays well below them. A time-out counted from the start of the connection
  // would cut the loop short.
  for (int i = 0; i < 12; ++i) {
    auto response = client.Do("GET", "/echo");
    ASSERT_TRUE(response) << "request " << i << ": " << client.LastError();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(client.WaitClosed(5s));
  EXPECT_EQ(calls.load(), 12);
}

TEST_F(ServerTest, WriteTimeOutCutsOffAReplyNobodyReads) {
  // 64 << 20 is 67,108,864 bytes.
  const std::size_t size = std::size_t{64} << 20;  // far beyond what the socket buffers hold
  mux.HandleFunc("/big", [size](ResponseWriter& w, const Request&) { w.Write(std::string(size, 'b')); });
  ServerOptions options = Options();
  options.WriteTimeout = 200ms;
  TestServer server(options);
  HttpClient client(server.Port());
  ASSERT_TRUE(client.SendRaw("GET /big HTTP/1.1\r\nHost: a\r\n\r\n"));
  // The client reads nothing for 1.5 s, so the server's write stalls far longer than its 200 ms
  // limit.
  std::this_thread::sleep_for(1500ms);
  auto response = client.ReadResponse();
  // No reply and a shortened one both pass; only the full 64 MiB would mean that the time-out did
  // not cut in.
  EXPECT_FALSE(response && response->body.size() == size);
}

TEST_F(ServerTest, HandlerThatThrowsLosesItsConnectionOnly) {
  mux.HandleFunc("/throw", [](ResponseWriter& w, const Request&) {
    w.Write("partial");
    throw std::runtime_error("handler failed");
  });
  TestServer server(Options());
  HttpClient failing(server.Port());
  ASSERT_TRUE(failing.SendRaw("GET /throw HTTP/1.1\r\nHost: a\r\n\r\n"));
  // The bytes written before the throw must not arrive as a finished reply: the client gets none
  // at all.
  EXPECT_FALSE(failing.ReadResponse());
  // A second connection shows that the server outlived the exception.
  HttpClient client(server.Port());
  auto response = client.Do("GET", "/echo");
  ASSERT_TRUE(response) << client.LastError();
  EXPECT_EQ(response->status, 200);
}

// With two I/O threads, four handlers that wait for each other can only all finish when
// they run on the worker pool, off the I/O threads.
TEST_F(ServerTest, BlockingHandlersDoNotHoldTheIoThreads) {
  constexpr int kParallel = 4;
  // The handler below uses these locals by reference. They are declared before the server, so they
  // are destroyed after it.
  std::mutex lock;
  std::condition_variable arrived;
  int waiting = 0;
  mux.HandleFunc("/meet", [&](ResponseWriter& w, const Request&) {
    std::unique_lock guard(lock);
    ++waiting;
    arrived.notify_all();
    // The predicate is checked under the lock, so a handler that arrives last goes straight on.
    // The 10 s limit makes a failure end as "alone" instead of hanging.
    bool met = arrived.wait_for(guard, 10s, [&] { return waiting >= kParallel; });
    w.Write(met ? "met" : "alone");
  });
  ServerOptions options = Options();
  options.IOThreads = 2;
  options.Workers = kParallel;
  TestServer server(options);
  std::vector<std::thread> clients;
  // Sized in advance so that each thread writes only its own element, which needs no lock; the
  // elements are read after the joins.
  std::vector<std::string> bodies(kParallel);
  for (int i = 0; i < kParallel; ++i) {
    clients.emplace_back([&, i] {
      // The client's 20 s exceed the handler's 10 s, so a failed meeting still comes back as
      // "alone" rather than as a client time-out.
      HttpClient client(server.Port(), false, 20s);
      auto response = client.Do("GET", "/meet");
      bodies[i] = response ? response->body : client.LastError();
    });
  }
  for (auto& t : clients) t.join();
  for (const std::string& body : bodies) EXPECT_EQ(body, "met");
}

TEST_F(ServerTest, OnlyATrustedProxyNamesTheClient) {
  mux.HandleFunc("/peer", [](ResponseWriter& w, const Request& r) { w.Write(r.RemoteAddr); });
  struct Case {
    std::vector<std::string> trusted;
    test::HeaderList headers;
    std::string client;  // "" for the connection's own "127.0.0.1:<port>"
  };
  const std::vector<Case> cases = {
      {{}, {{"X-Forwarded-For", "192.0.2.7"}}, ""},
      {{"10.9.9.9"}, {{"X-Forwarded-For", "192.0.2.7"}}, ""},
      {{"not an address", "127.0.0.1"}, {{"X-Forwarded-For", "10.0.0.1, 192.0.2.7"}}, "192.0.2.7"},
      {{"127.0.0.1"}, {{"X-Forwarded-For", "10.0.0.1"}, {"X-Forwarded-For", " 2001:db8::1 "}}, "2001:db8::1"},
      {{"::ffff:127.0.0.1"}, {{"X-Forwarded-For", "::ffff:192.0.2.8"}}, "192.0.2.8"},
      {{"127.0.0.1"}, {{"X-Forwarded-For", "192.0.2.7, unknown"}}, ""},
      {{"127.0.0.1"}, {}, ""},
  };
  for (const Case& c : cases) {
    ServerOptions options = Options();
    options.TrustedProxies = c.trusted;
    TestServer server(options);
    HttpClient client(server.Port());
    auto response = client.Do("GET", "/peer", {}, c.headers);
    ASSERT_TRUE(response) << client.LastError();
    if (c.client.empty()) {
      // The client's port differs from run to run, so only the part before it is compared.
      EXPECT_TRUE(response->body.starts_with("127.0.0.1:")) << response->body;
    } else {
      EXPECT_EQ(response->body, c.client);
    }
  }
}

TEST_F(ServerTest, CloseEndsServeAndOpenConnections) {
  auto server = std::make_unique<TestServer>(Options());
  HttpClient idle(server->Port());
  ASSERT_TRUE(idle.Do("GET", "/echo")) << idle.LastError();
  // Stop joins the serving thread, so Serve has returned by the time its error is compared.
  EXPECT_EQ(server->Stop().Message(), "http: Server closed");
  EXPECT_TRUE(idle.WaitClosed(5s));
  // The server object still exists here, only closed, so a refused connect shows that the listener
  // is gone.
  EXPECT_FALSE(HttpClient(server->Port()).Connected());
}

}  // namespace
}  // namespace project::http
