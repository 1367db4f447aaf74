// Asynchronous handlers over real loopback sockets: replies sent at once, from other threads
// and in batches, dropped replies, handlers that throw, and Shutdown and Close while
// replies are owed.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "project/http/server/server.h"
#include "project/http/server/server_metrics.h"
#include "support/capture_logger.h"
#include "support/http_client.h"
#include "support/wait.h"
#include "test_server.h"

namespace project::http {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;
using test::TestServer;

// Registration rejects a path without a leading slash, an empty function and a path already taken,
// whichever kind of handler came first. Lookups then show which of the two handler pointers is
// set.
TEST(ServeMuxTest, AsyncHandlersFollowThePathRules) {
  ServeMux mux;
  mux.HandleFunc("/plain", [](ResponseWriter&, const Request&) {});
  mux.HandleAsync("/async", [](ResponseWriter&, const Request&, ReplyLater) {});
  EXPECT_THROW(mux.HandleAsync("async", [](ResponseWriter&, const Request&, ReplyLater) {}), std::invalid_argument);
  EXPECT_THROW(mux.HandleAsync("/empty", AsyncHandler()), std::invalid_argument);
  EXPECT_THROW(mux.HandleAsync("/plain", [](ResponseWriter&, const Request&, ReplyLater) {}), std::invalid_argument);
  EXPECT_THROW(mux.HandleFunc("/async", [](ResponseWriter&, const Request&) {}), std::invalid_argument);

  EXPECT_NE(mux.Find("/plain").handler, nullptr);
  EXPECT_EQ(mux.Find("/plain").asyncHandler, nullptr);
  EXPECT_EQ(mux.Find("/async").handler, nullptr);
  EXPECT_NE(mux.Find("/async").asyncHandler, nullptr);
  // Paths match exactly: a trailing slash makes a different path.
  EXPECT_EQ(mux.Find("/async/").asyncHandler, nullptr);
  // The rejected registration above must leave no entry behind.
  EXPECT_EQ(mux.Find("/empty").handler, nullptr);
}

// Replies that handlers on "/park" leave for the test to complete from threads of its own.
class ParkedReplies {
 public:
  // The pointers refer to the handler's own arguments and are used after it has returned, so they
  // are good only while the reply is still owed. Destroying an entry without Send drops its reply.
  struct Parked {
    ResponseWriter* w;
    const Request* r;
    ReplyLater reply;
  };

  // Called from handlers on the server's side while the test waits in Take, hence the lock and the
  // notification.
  void Park(ResponseWriter& w, const Request& r, ReplyLater reply) {
    std::lock_guard guard(lock_);
    parked_.push_back({&w, &r, std::move(reply)});
    changed_.notify_all();
  }
  // Waits until count replies are parked and takes them; fewer when they are not there
  // within 10 s.
  std::vector<Parked> Take(std::size_t count) {
    std::unique_lock guard(lock_);
    // The outcome of the wait is not reported, so callers check the size of what they get.
    // Everything parked is handed over, even beyond count, and a count of 0 returns without
    // waiting.
    changed_.wait_for(guard, 10s, [&] { return parked_.size() >= count; });
    return std::exchange(parked_, {});
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Parked> parked_;
};

// Writes "later <body>" into a parked reply and sends it.
void AnswerLater(ParkedReplies::Parked& parked) {
  // The body is read and written before Send, because sending gives up the claim on the request
  // and the writer.
  parked.w->Write("later " + parked.r->Body);
  parked.reply.Send();
}

// The tail of the error line logged for a dropped reply; tests put "http: " and the peer's address
// in front.
const char kDropped[] = ": connection closed: the handler dropped its reply";

// Holds one route for each way a handler can treat its ReplyLater. A test starts its own server
// from Options(), and the capturing logger lets it compare the logged errors exactly.
class AsyncReplyTest : public ::testing::Test {
 protected:
  AsyncReplyTest() {
    // Installed before any server starts, so that a server's errors land in the logger that
    // Errors() reads.
    toolkit::log::SetLogger(logger);
    mux.HandleAsync("/now", [](ResponseWriter& w, const Request& r, ReplyLater reply) {
      w.Header().Set("Content-Type", "text/plain");
      w.Write("now " + r.Body);
      reply.Send();
    });
    mux.HandleAsync("/park", [this](ResponseWriter& w, const Request& r, ReplyLater reply) {
      parked.Park(w, r, std::move(reply));
    });
    // Sent by another thread before the handler returns.
    mux.HandleAsync("/handed", [](ResponseWriter& w, const Request& r, ReplyLater reply) {
      // Joining before the handler returns keeps the captured references to w and r valid for the
      // whole thread.
      std::thread([&w, &r, reply = std::move(reply)]() mutable {
        w.Write("handed " + r.Body);
        reply.Send();
      }).join();
    });
    mux.HandleAsync("/twice", [](ResponseWriter& w, const Request& r, ReplyLater reply) {
      w.Write("twice " + r.Body);
      reply.Send();
      // The second Send and the one through the moved object must both do nothing, so the client
      // gets a single reply.
      reply.Send();
      ReplyLater moved = std::move(reply);
      moved.Send();
    });
    // The unnamed ReplyLater is destroyed unsent when the handler ends, and that is the drop. The
    // peer is noted first because the expected log line contains it.
    mux.HandleAsync("/drop", [this](ResponseWriter& w, const Request& r, ReplyLater) {
      SetPeer(r.RemoteAddr);
      w.Write("never sent");
    });
    mux.HandleAsync("/throw", [this](ResponseWriter&, const Request& r, ReplyLater) {
      SetPeer(r.RemoteAddr);
      throw std::runtime_error("boom");
    });
    // Sends before throwing, to show that the throw still wins: the client must get no response.
    mux.HandleAsync("/throw-after-send", [this](ResponseWriter& w, const Request& r, ReplyLater reply) {
      SetPeer(r.RemoteAddr);
      w.Write("sent, then thrown");
      reply.Send();
      throw std::runtime_error("boom");
    });
    mux.HandleAsync("/throw-after-park", [this](ResponseWriter& w, const Request& r, ReplyLater reply) {
      SetPeer(r.RemoteAddr);
      // The reply outlives the throw inside parked, so the test can send it after the connection
      // is gone.
      parked.Park(w, r, std::move(reply));
      throw std::runtime_error("boom");
    });
  }

  ServerOptions Options() { return test::TestOptions(mux); }

  // Handlers store the address while the test thread reads it, so both go through peerLock.
  void SetPeer(const std::string& peer) {
    std::lock_guard guard(peerLock);
    lastPeer = peer;
  }
  std::string Peer() {
    std::lock_guard guard(peerLock);
    return lastPeer;
  }
  // Keeps only error records; lines of other levels do not disturb the exact comparisons.
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const auto& line : logger->Lines()) {
      if (line.level == toolkit::log::kLevelError) out.push_back(line.message);
    }
    return out;
  }
  // The gauge is not tied to one server object, so tests check that it returns to 0 and leaves
  // nothing for the next case.
  static std::int64_t InFlight() { return project::http::ServerMetrics().requestsInFlight.Value(); }

  // Checks that a fresh connection is served.
  static void ExpectServed(std::uint16_t port) {
    HttpClient client(port);
    auto response = client.Do("POST", "/now", "still here");
    ASSERT_TRUE(response) << client.LastError();
    EXPECT_EQ(response->body, "now still here");
  }

  std::shared_ptr<test::CaptureLogger> logger = std::make_shared<test::CaptureLogger>();
  ServeMux mux;
  ParkedReplies parked;
  std::mutex peerLock;
  std::string lastPeer;
};

// Each way of sending, twice on one kept connection, then a request of another kind on it:
// the connection goes on after every reply, and no reply is sent twice.
TEST_F(AsyncReplyTest, SentRepliesGoOutAndTheConnectionServesTheNextRequest) {
  // Says who calls Send: the route's handler, one test thread, or two test threads racing on the
  // same reply.
  enum class Completion { kByHandler, kOneThread, kTwoThreadsAtOnce };
  struct Case {
    const char* path;
    Completion completion;
    const char* prefix;
  };
  const Case cases[] = {
      {"/now", Completion::kByHandler, "now "},           {"/handed", Completion::kByHandler, "handed "},
      {"/twice", Completion::kByHandler, "twice "},       {"/park", Completion::kOneThread, "later "},
      {"/park", Completion::kTwoThreadsAtOnce, "later "},
  };
  TestServer server(Options());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " completion " + std::to_string(static_cast<int>(c.completion)));
    HttpClient client(server.Port());
    for (std::string body : {"first", "second"}) {
      // Do blocks until the response arrives, so it runs on another thread while this one takes
      // the parked reply and completes it.
      auto reply = std::async(std::launch::async, [&] { return client.Do("POST", c.path, body); });
      if (c.completion != Completion::kByHandler) {
        auto taken = parked.Take(1);
        ASSERT_EQ(taken.size(), 1u);
        // The request counts as in flight for as long as its reply is owed, not just while the
        // handler runs.
        EXPECT_EQ(InFlight(), 1);
        taken[0].w->Write("later " + taken[0].r->Body);
        std::vector<std::thread> senders;
        // The body is written once beforehand; only Send is raced. With two senders one call must
        // win and the other have no effect.
        const int count = c.completion == Completion::kTwoThreadsAtOnce ? 2 : 1;
        for (int i = 0; i < count; ++i) senders.emplace_back([&] { taken[0].reply.Send(); });
        for (auto& t : senders) t.join();
      }
      auto response = reply.get();
      ASSERT_TRUE(response) << client.LastError();
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, c.prefix + body);
      EXPECT_EQ(response->Header("Content-Length"), std::to_string(response->body.size()));
      EXPECT_NE(response->Header("Connection"), "close");
    }
    // Also catches duplicates: a second copy of the last reply would be read here, with status
    // 200, instead of the 404.
    auto next = client.Do("GET", "/nowhere");
    ASSERT_TRUE(next) << client.LastError();
    EXPECT_EQ(next->status, 404);
  }
  // Waits rather than checking at once, since the client can have its reply before the server
  // lowers the gauge.
  EXPECT_TRUE(test::WaitUntil([] { return InFlight() == 0; }));
  EXPECT_EQ(Errors(), std::vector<std::string>{});
}

TEST_F(AsyncReplyTest, ADroppedReplyClosesItsConnectionOnly) {
  struct Case {
    const char* name;
    bool parkedFirst;  // dropped later by the test instead of by the handler
  };
  for (const Case c : {Case{"dropped by the handler", false}, Case{"dropped later on another thread", true}}) {
    SCOPED_TRACE(c.name);
    // The logger is shared by both cases, so it is emptied to let the comparison below see only
    // this one's errors.
    logger->Clear();
    TestServer server(Options());
    HttpClient client(server.Port());
    ASSERT_TRUE(client.SendRaw(std::string("POST ") + (c.parkedFirst ? "/park" : "/drop") +
                               " HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody"));
    if (c.parkedFirst) {
      auto taken = parked.Take(1);
      ASSERT_EQ(taken.size(), 1u);
      // The address must be copied before the drop, after which the request may no longer be read.
      SetPeer(taken[0].r->RemoteAddr);
      // The lambda owns the parked entries, so clearing them destroys the unsent ReplyLater on the
      // new thread. It is mutable because clear() changes the captured vector.
      std::thread([taken = std::move(taken)]() mutable { taken.clear(); }).join();
    }
    EXPECT_FALSE(client.ReadResponse());
    EXPECT_TRUE(client.WaitClosed(5s));
    // The client may see the connection close before the error line is logged.
    EXPECT_TRUE(test::WaitUntil([&] { return !Errors().empty(); }));
    EXPECT_EQ(Errors(), std::vector<std::string>{"http: " + Peer() + kDropped});
    ExpectServed(server.Port());
    EXPECT_TRUE(test::WaitUntil([] { return InFlight() == 0; }));
  }
}

// Contained as a plain handler's throw: logged, the connection closed without a reply,
// whatever became of the ReplyLater, and the server goes on.
TEST_F(AsyncReplyTest, AHandlerThatThrowsLosesItsConnectionOnly) {
  // The three paths leave the reply destroyed unsent, already sent, and still held by the test
  // when the exception leaves the handler.
  for (const char* path : {"/throw", "/throw-after-send", "/throw-after-park"}) {
    SCOPED_TRACE(path);
    logger->Clear();
    TestServer server(Options());
    HttpClient client(server.Port());
    ASSERT_TRUE(client.SendRaw(std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    // Holds for "/throw-after-send" too: a reply sent inside the handler is discarded if the
    // handler then throws.
    EXPECT_FALSE(client.ReadResponse());
    EXPECT_TRUE(client.WaitClosed(5s));
    // The reply kept past the throw is sent into a closed connection: nothing happens.
    for (auto& late : parked.Take(std::string(path) == "/throw-after-park" ? 1 : 0)) AnswerLater(late);
    ExpectServed(server.Port());
    // Exactly one line is expected: neither the reply destroyed by the throw nor the late Send may
    // add an error of its own.
    EXPECT_EQ(Errors(), std::vector<std::string>{"http: panic serving " + Peer() + ": boom"});
    EXPECT_TRUE(test::WaitUntil([] { return InFlight() == 0; }));
  }
}

// One thread completes every owed reply at once, round after round, as a database writer
// does after a commit; each reply echoes its request, so a reply on the wrong connection
// shows.
TEST_F(AsyncReplyTest, RepliesCompletedTogetherReachTheirOwnConnections) {
  constexpr int kClients = 40;
  constexpr int kRounds = 3;
  TestServer server(Options());
  std::vector<std::thread> clients;
  // Sized before the threads start, so each client appends to its own element without a lock and
  // the outer vector never reallocates.
  std::vector<std::vector<std::string>> bodies(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      HttpClient client(server.Port(), false, 30s);
      for (int round = 0; round < kRounds; ++round) {
        auto response = client.Do("POST", "/park", "client " + std::to_string(i) + " round " + std::to_string(round));
        // A failed request stores its error text, which then shows up in the comparison instead of
        // shortening the list.
        bodies[i].push_back(response ? response->body : client.LastError());
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    // The rounds stay in step: a client posts again only after its reply, so 40 parked entries are
    // one from each client.
    auto taken = parked.Take(kClients);
    ASSERT_EQ(taken.size(), static_cast<std::size_t>(kClients));
    std::thread([&taken] {
      for (auto& one : taken) AnswerLater(one);
    }).join();
  }
  // The clients must have finished before bodies is read. Client 7 should then hold "later client
  // 7 round 0" up to "later client 7 round 2".
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    std::vector<std::string> expected;
    for (int round = 0; round < kRounds; ++round) {
      expected.push_back("later client " + std::to_string(i) + " round " + std::to_string(round));
    }
    EXPECT_EQ(bodies[i], expected);
  }
}

TEST_F(AsyncReplyTest, ShutdownWaitsForAReplySentBeforeTheDeadline) {
  TestServer server(Options());
  HttpClient client(server.Port());
  auto reply = std::async(std::launch::async, [&] { return client.Do("POST", "/park", "last words"); });
  // Taking the reply first makes sure the request has reached its handler before Shutdown begins.
  auto taken = parked.Take(1);
  ASSERT_EQ(taken.size(), 1u);

  auto stopped = std::async(std::launch::async,
                            [&server] { return server.Get().Shutdown(std::chrono::steady_clock::now() + 10s); });
  // A timeout is the wanted result: Shutdown must still be waiting, well inside its 10 s deadline.
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout) << "Shutdown returned with a reply owed";
  std::thread([&taken] { AnswerLater(taken[0]); }).join();

  auto response = reply.get();
  ASSERT_TRUE(response) << client.LastError();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "later last words");
  // A reply finished during shutdown tells the client that the connection will not be reused.
  EXPECT_EQ(response->Header("Connection"), "close");
  EXPECT_TRUE(client.WaitClosed(5s));
  // The returned error is unset, meaning that the reply went out before the deadline passed.
  EXPECT_FALSE(stopped.get());
  EXPECT_TRUE(IsServerStopped(server.Stop()));
}

// Close cuts the connections at once; the owed replies keep Serve from returning until they
// are sent or dropped, and then nothing reaches the peers.
TEST_F(AsyncReplyTest, CloseWithRepliesOwedThenSendingIsHarmless) {
  constexpr int kClients = 3;
  TestServer server(Options());
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<HttpClient>(server.Port()));
    // Sent raw because no response will ever come; each body is the client's one-digit number,
    // matching Content-Length 1.
    ASSERT_TRUE(
        clients.back()->SendRaw("POST /park HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\n" + std::to_string(i)));
  }
  auto taken = parked.Take(kClients);
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(kClients));

  // Stop cannot return while replies are owed, so it runs on another thread and this one watches
  // the clients lose their connections.
  auto served = std::async(std::launch::async, [&server] { return server.Stop(); });
  for (auto& client : clients) EXPECT_TRUE(client->WaitClosed(5s));
  EXPECT_EQ(served.wait_for(200ms), std::future_status::timeout) << "Serve returned with replies owed";

  std::thread([&taken] {
    // Two replies are sent and one dropped, so both ways of settling a reply are tried on closed
    // connections.
    AnswerLater(taken[0]);
    AnswerLater(taken[1]);
    taken.clear();  // the last one dropped
  }).join();
  EXPECT_EQ(served.get().Message(), "http: Server closed");
  // Needs no waiting, unlike in the other tests: Serve has returned, so every request must already
  // be settled.
  EXPECT_EQ(InFlight(), 0);
}

// The server's gates and the HTTP rules hold for asynchronous handlers as for plain ones.
TEST_F(AsyncReplyTest, GatesAndProtocolRulesApply) {
  // Added before the server is built from the options, next to the fixture's own routes.
  mux.HandleAsync("/secret", [](ResponseWriter& w, const Request&, ReplyLater reply) {
    w.Write("secret");
    reply.Send();
  });
  ServerOptions options = Options();
  options.AuthToken = "token";
  options.AuthPaths = {"/secret"};
  options.AcceptGzip = true;
  TestServer server(options);
  // The length is given because the data contains zero bytes; without it the string would end at
  // the first one, after three bytes.
  const std::string gzip(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\x48\x4c\xce\x4e\x4d\x51\x28\x4a\x4d\x4c\xc9\xcc"
      "\x4b\x2f\x06\x00\xc9\xae\xec\x2e\x0f\x00\x00\x00",
      35);
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::string body;
    test::HeaderList headers;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"no token", "GET", "/secret", "", {}, 401, R"({"code":401})"},
      {"token", "GET", "/secret", "", {{"Authorization", "Bearer token"}}, 200, "secret"},
      {"gzip inflated", "POST", "/now", gzip, {{"Content-Encoding", "gzip"}}, 200, "now packed readings"},
      {"unknown coding",
       "POST",
       "/now",
       "x",
       {{"Content-Encoding", "br"}},
       415,
       "415 Unsupported Media Type: Content-Encoding not accepted"},
      {"head", "HEAD", "/now", "", {}, 200, ""},
  };
  // One connection carries all the cases, so the check at the top of the loop shows that a 401 or
  // 415 leaves it open.
  HttpClient client(server.Port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.Connected());
    auto response = client.Do(c.method, c.path, c.body, c.headers);
    ASSERT_TRUE(response) << client.LastError();
    EXPECT_EQ(response->status, c.status);
    EXPECT_EQ(response->body, c.reply);
  }
  // A HEAD reply has no body but still announces the length of what the handler wrote.
  EXPECT_EQ(client.Do("HEAD", "/now")->Header("Content-Length"), "4");  // "now "

  // Only the headers go out at first. The server has to answer 100 before the body is sent, and
  // the handler's reply follows as a second response.
  ASSERT_TRUE(client.SendRaw("POST /now HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = client.ReadResponse();
  ASSERT_TRUE(interim) << client.LastError();
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.SendRaw("body"));
  auto continued = client.ReadResponse();
  ASSERT_TRUE(continued) << client.LastError();
  EXPECT_EQ(continued->body, "now body");

  // Pipelined: answered in order, whether by the handler or by a gate.
  ASSERT_TRUE(
      client.SendRaw("POST /now HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\na"
                     "GET /secret HTTP/1.1\r\nHost: a\r\n\r\n"
                     "POST /now HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\n\r\nb"));
  // The gate can answer the middle request without any handler, yet its 401 must not overtake "now
  // a", and the request behind it is still served.
  for (const auto& [status, body] :
       {std::pair{200, "now a"}, std::pair{401, R"({"code":401})"}, std::pair{200, "now b"}}) {
    auto response = client.ReadResponse();
    ASSERT_TRUE(response) << client.LastError();
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(response->body, body);
  }

  // Here the client asks for the close: the reply must arrive whole before the connection ends.
  auto last = client.Do("POST", "/now", "bye", {{"Connection", "close"}});
  ASSERT_TRUE(last) << client.LastError();
  EXPECT_EQ(last->body, "now bye");
  EXPECT_TRUE(client.WaitClosed(5s));
}

}  // namespace
}  // namespace project::http
