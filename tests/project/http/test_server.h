// A Server serving on 127.0.0.1 (a free port) from a thread of its own for one test; closed
// and joined when the object dies.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "project/http/server/server.h"

namespace test {

// Options serving mux, with read and write time-outs long enough never to cut a test's own
// requests short.
inline project::http::ServerOptions TestOptions(project::http::ServeMux& mux) {
  using namespace std::chrono_literals;
  project::http::ServerOptions options;
  options.Router = &mux;
  options.ReadTimeout = 10s;
  options.WriteTimeout = 10s;
  return options;
}

class TestServer {
 public:
  // certDir: serve HTTPS with cert.pem and key.pem from that folder when not empty.
  explicit TestServer(project::http::ServerOptions options, const std::string& certDir = "") {
    if (options.Addr.empty()) options.Addr = "127.0.0.1:0";
    if (options.Workers == 0) options.Workers = 4;
    if (options.IOThreads == 0) options.IOThreads = 2;
    server_ = std::make_unique<project::http::Server>(options);
    toolkit::base::Error err = server_->Listen();
    if (!err && !certDir.empty()) err = server_->UseTLS(certDir + "/cert.pem", certDir + "/key.pem");
    EXPECT_FALSE(err) << err.Message();
    if (err) return;
    thread_ = std::thread([this] { serveResult_ = server_->Serve(); });
  }
  ~TestServer() { (void)Stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t Port() const { return server_->Port(); }
  project::http::Server& Get() { return *server_; }

  // Closes the server and returns what Serve returned.
  toolkit::base::Error Stop() {
    server_->Close();
    if (thread_.joinable()) thread_.join();
    return serveResult_;
  }

 private:
  std::unique_ptr<project::http::Server> server_;
  std::thread thread_;
  toolkit::base::Error serveResult_;
};

}  // namespace test
