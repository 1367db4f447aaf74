// Sends arbitrary bytes to the HTTP server as one client connection, through the real
// listener, session and Beast parser. Finds crashes, sanitizer reports, replies that are not
// HTTP, and connections the server still holds open seconds after the client has sent
// everything and shut its side.
//
// Two servers run in the process. Every input goes to a strict one (8 KiB header, 64 KiB
// body) whose limits small inputs can reach; an input too long for that header limit also
// goes to one with the service's default header limit, where a single header field can
// grow to 64 KiB. The client reads while it writes, so a server that answers before it has
// read everything cannot deadlock it.
// HTTP_FUZZ_SHOW_REPLIES=1 prints every reply to stderr (for replaying single inputs).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "project/http/request.h"
#include "project/http/router.h"
#include "project/http/server/server.h"
#include "toolkit/log/logger.h"

namespace {

using namespace project::http;
using namespace std::chrono_literals;

constexpr std::size_t kStrictHeaderBytes = 8 << 10;
// Far above any time the server takes with a client that has sent everything: its own
// read and write time-outs are 1 s.
constexpr auto kCloseDeadline = 3s;
constexpr auto kCrashReportGrace = 10s;

// The server logs refused requests and failed connections: nearly every input would write
// a line, and the fuzzer would spend its time there.
class QuietLogger final : public toolkit::log::ILogger {
 public:
  void Close() override {}
  void Log(toolkit::log::LogLevel, std::string_view, std::string_view, toolkit::log::Args,
           toolkit::log::Where) override {}
};

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "http_session_fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

// A connection the server does not close in time. Most often a server thread is dying and
// its crash report (symbolised, slow) is on its way: that report must win, since two at
// once kill the process before either input is saved.
[[noreturn]] void FailOpen(const char* what, const std::string& detail) {
  std::this_thread::sleep_for(kCrashReportGrace);
  Fail(what, detail);
}

// The ingestion path's stand-in: reads the body and the query and answers a small JSON.
void IngestStub(ResponseWriter& w, const Request& r) {
  const QueryValues query = ParseQuery(r.RawQuery);
  w.Header().Set("Content-Type", "application/json");
  w.Write(R"({"code":0,"bytes":)" + std::to_string(r.Body.size()) + R"(,"query":)" + std::to_string(query.size()) +
          "}");
}

class RunningServer {
 public:
  RunningServer(const char* name, ServeMux& router, std::size_t maxHeaderBytes) : name_(name) {
    ServerOptions options;
    options.Addr = "127.0.0.1:0";
    options.ReadTimeout = 1s;
    options.WriteTimeout = 1s;
    options.MaxBodySize = 64 << 10;
    options.MaxHeaderBytes = maxHeaderBytes;
    options.Workers = 2;
    options.IOThreads = 1;  // Check relies on it to tell when an input has done all it will
    options.Router = &router;
    options.HealthPath = "/healthz";
    options.MetricsPath = "/metrics";
    options.AuthToken = "fuzz-token";  // guards the metrics page only: AuthPaths stays empty
    options.AcceptGzip = true;
    server_ = std::make_unique<Server>(options);
    if (auto err = server_->Listen()) Fail("listen", err.Message());
    std::thread([server = server_.get()] { (void)server->Serve(); }).detach();
  }

  const char* Name() const { return name_; }
  std::uint16_t Port() const { return server_->Port(); }

 private:
  const char* name_;
  std::unique_ptr<Server> server_;
};

struct Fixture {
  ServeMux router;
  std::unique_ptr<RunningServer> strict;
  std::unique_ptr<RunningServer> defaultHeaderLimit;
  bool showReplies = false;
};

Fixture* g_fixture = nullptr;

// Connects in blocking mode (the kernel completes it, not the server), so that a server
// that has stopped listening is a finding rather than a run of empty exchanges.
int Connect(const RunningServer& server) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail("socket", std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.Port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    Fail(server.Name(), std::string("connect: ") + std::strerror(errno));
  }
  if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) Fail("fcntl", std::strerror(errno));
  return fd;
}

// Writes input, shuts the write side and reads until the server closes; returns the reply.
// A peer that resets or stops reading ends the writing, not the exchange.
std::string Exchange(const RunningServer& server, std::string_view input) {
  const int fd = Connect(server);
  const auto deadline = std::chrono::steady_clock::now() + kCloseDeadline;
  std::size_t sent = 0;
  bool writing = true;
  std::string reply;
  char chunk[16 << 10];
  for (;;) {
    if (writing && sent == input.size()) {
      ::shutdown(fd, SHUT_WR);
      writing = false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      FailOpen(server.Name(), "connection still open " + std::to_string(kCloseDeadline.count()) + " s after " +
                                  std::to_string(sent) + " of " + std::to_string(input.size()) + " bytes were sent" +
                                  (writing ? "" : " and the write side shut"));
    }
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        writing = false;  // EPIPE, ECONNRESET: the server has closed
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        reply.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  ::close(fd);
  return reply;
}

void Check(const RunningServer& server, std::string_view input) {
  const std::string reply = Exchange(server, input);
  if (g_fixture->showReplies) std::fprintf(stderr, "--- %s replied:\n%s\n", server.Name(), reply.c_str());
  if (!reply.empty() && reply.rfind("HTTP/1.", 0) != 0)
    Fail(server.Name(), "reply is not HTTP: " + reply.substr(0, 64));
  // The server closes a connection before the handler that closed it has returned, and an
  // exception leaves io_context::run only after that. Its one I/O thread serves connections
  // in turn, so once it has closed an empty one the input has done all it will: a crash it
  // causes ends the process while libFuzzer still holds this input, not the next one.
  Exchange(server, "");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  toolkit::log::SetLogger(std::make_shared<QuietLogger>());
  // The servers run until the process exits: stopping them at exit would race OpenSSL's own
  // exit handler, which leaves the per-thread state of the threads that end after it leaked.
  g_fixture = new Fixture;
  // The ingestion path is asynchronous, as in the service; a plain handler serves another path.
  g_fixture->router.HandleAsync("/modbus/data/post", [](ResponseWriter& w, const Request& r, ReplyLater reply) {
    IngestStub(w, r);
    reply.Send();
  });
  g_fixture->router.HandleFunc("/plain", IngestStub);
  g_fixture->strict = std::make_unique<RunningServer>("strict server", g_fixture->router, kStrictHeaderBytes);
  g_fixture->defaultHeaderLimit =
      std::make_unique<RunningServer>("default-header-limit server", g_fixture->router, ServerOptions().MaxHeaderBytes);
  const char* show = std::getenv("HTTP_FUZZ_SHOW_REPLIES");
  g_fixture->showReplies = show != nullptr && *show != '\0' && *show != '0';
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(*g_fixture->strict, input);
  if (size >= kStrictHeaderBytes) Check(*g_fixture->defaultHeaderLimit, input);
  return 0;
}
