// Graceful stop: requests in flight finish with their replies, idle and new connections are
// turned away, the deadline force-closes what is left, and the start-up function logs the
// stopped line.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "handler_gate.h"
#include "project/http/server/server.h"
#include "project/http/start.h"
#include "support/capture_logger.h"
#include "support/http_client.h"
#include "test_server.h"

namespace project::http {
namespace {

using namespace std::chrono_literals;
using test::HttpClient;
using test::TestServer;

// "/slow" holds its request open until the test releases the gate, and "/fast" answers at once, so
// a test decides which requests are in flight when the stop begins.
class ShutdownTest : public ::testing::Test {
 protected:
  ShutdownTest() {
    mux.HandleFunc("/slow", [this](ResponseWriter& w, const Request& r) {
      gate.Enter();
      w.Write("done " + r.Body);
    });
    mux.HandleFunc("/fast", [](ResponseWriter& w, const Request&) { w.Write("fast"); });
  }
  // Also runs when a failed assertion ended the test before its own Release.
  ~ShutdownTest() override { gate.Release(); }

  ServerOptions Options() { return test::TestOptions(mux); }

  // True once a new connection to port is refused.
  static bool RefusesConnections(std::uint16_t port) {
    // Refusal may begin a little after Shutdown was called on another thread, hence the polling.
    // Only the sleeps are counted, so this makes up to 500 tries, 10 ms apart.
    for (auto waited = 0ms; waited < 5s; waited += 10ms) {
      HttpClient probe(port, false, 1s);
      if (!probe.Connected()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  ServeMux mux;
  test::HandlerGate gate;  // handlers on "/slow" wait here
};

TEST_F(ShutdownTest, RequestsInFlightFinishAndEverythingElseIsTurnedAway) {
  TestServer server(Options());
  HttpClient idle(server.Port());
  ASSERT_EQ(idle.Do("GET", "/fast")->status, 200);

  std::vector<std::future<std::optional<test::HttpResponse>>> slow;
  for (int i = 0; i < 2; ++i) {
    // Do blocks until the gate opens, so each request needs its own thread; i is copied because
    // the loop goes on changing it.
    slow.push_back(std::async(std::launch::async, [&server, i] {
      HttpClient client(server.Port());
      return client.Do("POST", "/slow", std::to_string(i));
    }));
  }
  // Both handlers must be running before the stop begins, or a late request would be turned away
  // instead of finishing.
  ASSERT_TRUE(gate.WaitEntered(2));

  // Shutdown waits for the requests in flight, so it runs beside the test, which checks the
  // stopping server meanwhile.
  auto stopped = std::async(std::launch::async,
                            [&server] { return server.Get().Shutdown(std::chrono::steady_clock::now() + 10s); });
  EXPECT_TRUE(idle.WaitClosed(5s));
  EXPECT_TRUE(RefusesConnections(server.Port()));
  EXPECT_TRUE(server.Get().Stopping());

  // Opened only after the checks above, which shows that idle and new connections are turned away
  // while two requests are still running.
  gate.Release();
  for (int i = 0; i < 2; ++i) {
    auto response = slow[i].get();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "done " + std::to_string(i));
  }
  // No error means that everything finished before the 10 s deadline.
  EXPECT_FALSE(stopped.get());
  // Stop calls Close as well, yet Serve's result must still be the one of a graceful stop.
  toolkit::base::Error served = server.Stop();
  EXPECT_TRUE(IsServerStopped(served)) << served.Message();
}

TEST_F(ShutdownTest, DeadlineClosesWhatIsLeft) {
  TestServer server(Options());
  auto slow = std::async(std::launch::async, [&server] {
    HttpClient client(server.Port());
    return client.Do("POST", "/slow", "late");
  });
  ASSERT_TRUE(gate.WaitEntered(1));

  // The gate stays shut, so the request can't finish within the 200 ms and Shutdown has to run
  // into its deadline.
  toolkit::base::Error err = server.Get().Shutdown(std::chrono::steady_clock::now() + 200ms);
  EXPECT_EQ(err.Message(), "http: Shutdown deadline exceeded");
  EXPECT_FALSE(slow.get()) << "the connection is closed without a reply";
  gate.Release();
  EXPECT_TRUE(IsServerStopped(server.Stop()));
}

TEST_F(ShutdownTest, CloseIsNotAStop) {
  TestServer server(Options());
  // Close without a Shutdown before it makes Serve return another error, which IsServerStopped
  // must tell apart.
  toolkit::base::Error served = server.Stop();
  EXPECT_EQ(served.Message(), "http: Server closed");
  EXPECT_FALSE(IsServerStopped(served));
}

class ShutdownRunningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new logger for each test, so that Messages can be compared as a whole list without lines
    // of an earlier test.
    logger = std::make_shared<test::CaptureLogger>();
    toolkit::log::SetLogger(logger);
  }
  static project::json::SuperValue Conf(const std::string& json) {
    auto [conf, err] = project::json::NewSVFromBuf(json);
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    EXPECT_FALSE(err) << err.Message();
    return conf;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& line : logger->Lines()) out.push_back(line.message);
    return out;
  }

  std::shared_ptr<test::CaptureLogger> logger;
};

TEST_F(ShutdownRunningTest, StoppedServerLogsTheStoppedLine) {
  auto conf = Conf(R"({"http":{"addr":"127.0.0.1:0","shutdown-timeout":5}})");
  // The start function returns only when the server has stopped, so it needs its own thread. It
  // uses conf by reference; the future is declared later, and its destructor waits for the call to
  // end before conf goes.
  auto started = std::async(std::launch::async, [&conf] { return StartHttpSvrFromConfEx(conf); });
  std::shared_ptr<Server> running;
  // Waits for both a published server and a port other than 0, since the configured port 0 leaves
  // the choice to the system.
  for (auto waited = 0ms; waited < 10s && !(running && running->Port() != 0); waited += 10ms) {
    std::this_thread::sleep_for(10ms);
    running = RunningHttpServer();
  }
  ASSERT_TRUE(running && running->Port() != 0);
  HttpClient client(running->Port());
  ASSERT_TRUE(client.Connected());

  EXPECT_FALSE(ShutdownRunningHttpServer());
  EXPECT_TRUE(started.get());
  // The lines show the address as configured, with port 0, not the port in use.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"启动Http服务:127.0.0.1:0", "Http服务已停止:127.0.0.1:0"}));
  EXPECT_EQ(RunningHttpServer(), nullptr);
}

TEST_F(ShutdownRunningTest, StopAskedBeforeStartStopsTheNextServer) {
  ASSERT_EQ(RunningHttpServer(), nullptr);
  // With no server running, the request is kept for the next start and is no error.
  EXPECT_FALSE(ShutdownRunningHttpServer());
  // Called directly on the test's thread: without the kept request it would serve on and not
  // return. Both lines are still logged.
  EXPECT_TRUE(StartHttpSvrFromConfEx(Conf(R"({"http":{"addr":"127.0.0.1:0"}})")));
  EXPECT_EQ(Messages(), (std::vector<std::string>{"启动Http服务:127.0.0.1:0", "Http服务已停止:127.0.0.1:0"}));
}

}  // namespace
}  // namespace project::http
