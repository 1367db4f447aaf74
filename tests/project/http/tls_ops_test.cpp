// HTTPS operations from the configuration: mutual TLS and certificate reload, probed with
// fresh connections over loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "project/http/start.h"
#include "support/capture_logger.h"
#include "support/certificates.h"
#include "support/temp_dir.h"
#include "tls_probe.h"

namespace project::http {
namespace {

using namespace std::chrono_literals;

// A test gets its own folder, logger and server. Start launches the server and TearDown stops it
// gracefully and collects the result, so the process-wide running server is free again for the
// next test.
class TlsOpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // ProbeTls always asks for "/tls", so its status line depends on this route.
    HandleFunc("/tls", [](ResponseWriter& w, const Request&) { w.Write("ok"); });
  }
  void SetUp() override {
    logger = std::make_shared<test::CaptureLogger>();
    toolkit::log::SetLogger(logger);
  }
  void TearDown() override {
    // Not valid when Start was never reached, for example after a failed ASSERT on a certificate.
    // Asking for a stop then would be remembered and would end the next test's server.
    if (serving.valid()) {
      EXPECT_FALSE(ShutdownRunningHttpServer());
      EXPECT_TRUE(serving.get());
    }
  }

  // Starts the server from conf on a thread of its own; its port, 0 when it did not start.
  std::uint16_t Start(const std::string& json) {
    auto [parsed, err] = project::json::NewSVFromBuf(json);
    EXPECT_FALSE(err) << err.Message();
    // Kept in a member because the serving thread reads it through this and may outlive the call
    // to Start.
    conf = parsed;
    serving = std::async(std::launch::async, [this] { return StartHttpSvrFromConfEx(conf); });
    for (auto waited = 0ms; waited < 10s; waited += 10ms) {
      if (auto server = RunningHttpServer(); server && server->Port() != 0) return server->Port();
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the server did not start";
    return 0;
  }

  std::string Path(const std::string& name) const { return dir.Path() + "/" + name; }

  std::string LastMessage() const {
    auto lines = logger->Lines();
    return lines.empty() ? "" : lines.back().message;
  }

  test::TempDir dir;
  std::shared_ptr<test::CaptureLogger> logger;
  project::json::SuperValue conf;
  // Its destructor waits for the serving thread, so TearDown must have stopped the server by then.
  // Being last, it is destroyed before the conf which that thread uses.
  std::future<bool> serving;
};

TEST_F(TlsOpsTest, ClientCaAdmitsOnlyClientsWithACertificateItSigned) {
  // "client" names "ca" as its signer, so "ca" has to be made first; "rogue" names none and is
  // therefore unknown to the CA given to the server.
  for (auto [name, ca] : {std::pair{"ca", ""}, {"server", ""}, {"client", "ca"}, {"rogue", ""}}) {
    ASSERT_EQ(test::MakeCert(dir.Path(), name, ca), "");
  }
  std::uint16_t port =
      Start(R"({"http":{"addr":"127.0.0.1:0","ssl-certfile":")" + Path("server.pem") + R"(","ssl-keyfile":")" +
            Path("server.key") + R"(","ssl-client-ca":")" + Path("ca.pem") + R"("}})");
  ASSERT_NE(port, 0);
  // The reply is checked and not the handshake, because under TLS 1.3 a client can finish its
  // handshake before the refusal reaches it.
  EXPECT_FALSE(test::ProbeTls(port).replied) << "no client certificate";
  EXPECT_FALSE(test::ProbeTls(port, Path("rogue.pem"), Path("rogue.key")).replied) << "not signed by the CA";
  test::TlsProbe admitted = test::ProbeTls(port, Path("client.pem"), Path("client.key"));
  EXPECT_TRUE(admitted.replied);
  EXPECT_EQ(admitted.status, "HTTP/1.1 200 OK");
}

TEST_F(TlsOpsTest, ReloadServesNewFilesToNewConnectionsAndKeepsTheOldOnFailure) {
  ASSERT_EQ(test::MakeCert(dir.Path(), "first"), "");
  ASSERT_EQ(test::MakeCert(dir.Path(), "second"), "");
  // The configuration keeps naming live.pem and live.key; swapping what they hold is what a reload
  // has to notice.
  auto use = [this](const std::string& name) { test::InstallCert(dir.Path(), name, "live"); };
  use("first");
  std::uint16_t port = Start(R"({"http":{"addr":"127.0.0.1:0","ssl-certfile":")" + Path("live.pem") +
                             R"(","ssl-keyfile":")" + Path("live.key") + R"("}})");
  ASSERT_NE(port, 0);
  EXPECT_EQ(test::ProbeTls(port).peerSubject, "/CN=first");

  use("second");
  EXPECT_FALSE(ReloadRunningHttpServerCertificate());
  // This line carries the real port, unlike the start line, which repeats the configured address.
  EXPECT_EQ(LastMessage(), "已重新加载HTTPS证书:127.0.0.1:" + std::to_string(port));
  test::TlsProbe probe = test::ProbeTls(port);
  EXPECT_EQ(probe.peerSubject, "/CN=second");
  EXPECT_TRUE(probe.replied);

  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // reload reads it.
  std::ofstream(Path("live.pem")) << "not a certificate\n";
  EXPECT_TRUE(ReloadRunningHttpServerCertificate());
  const std::string failed = "重新加载HTTPS证书失败:tls: failed to load certificate " + Path("live.pem");
  EXPECT_EQ(LastMessage().substr(0, failed.size()), failed);
  // Puts a readable certificate back, so the next failure can come only from the missing key.
  use("first");
  std::filesystem::remove(Path("live.key"));
  EXPECT_TRUE(ReloadRunningHttpServerCertificate());
  EXPECT_EQ(LastMessage(), "重新加载HTTPS证书失败:open " + Path("live.key") + ": No such file or directory");
  // The certificate on disk is now "first", so seeing "second" proves that the server still uses
  // what it had loaded.
  EXPECT_EQ(test::ProbeTls(port).peerSubject, "/CN=second") << "a failed reload keeps what was loaded";
}

TEST_F(TlsOpsTest, ReloadWithoutAnHttpsServerIsAnError) {
  ASSERT_NE(Start(R"({"http":{"addr":"127.0.0.1:0"}})"), 0);
  // The caller and the log get the same error text; the log only adds its prefix.
  EXPECT_EQ(ReloadRunningHttpServerCertificate().Message(), "http: Server does not use TLS");
  EXPECT_EQ(LastMessage(), "重新加载HTTPS证书失败:http: Server does not use TLS");
}

}  // namespace
}  // namespace project::http
