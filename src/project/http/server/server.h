// Server: the HTTP/1.1 and HTTPS server that hands every request to a router.
//
// Connections are served with asynchronous I/O on a few I/O threads (the thread that calls
// Serve is one of them); an idle keep-alive connection costs no thread. Each request is read
// whole (header and body) before its handler runs: a plain handler (HandleFunc) on a bounded
// worker pool, so it may block, the health and metrics pages on two threads of their own;
// an asynchronous handler (HandleAsync) on the connection's own I/O thread, where it must not
// block, and its reply goes out when it calls ReplyLater::Send from any thread. Replies
// handed back from another thread reach each I/O thread in one hand-over per batch. The
// connection carries on on its own I/O thread with the reply.
// Time-outs: ReadTimeout runs from the first byte of a request until its body is complete
// (the TLS handshake of a new connection counts too), WriteTimeout from the start of a reply
// until it is sent, IdleTimeout between the requests of a keep-alive connection (ReadTimeout
// when zero); a connection whose time runs out is closed. Zero means no limit.
// Requests that cannot be served get a reply and the connection is closed: a malformed
// request 400, a header above MaxHeaderBytes or a header or trailer field of 64 KiB or more
// 431, a body above MaxBodySize 413, a transfer coding other than chunked 501, and a body that
// would take the bodies held at once past MaxBodyMemory 503 with "Retry-After" before it is
// read (the handler is not called). Whatever fails on a connection (a handler that throws or
// drops its ReplyLater, a failed read, write, handshake or allocation) is logged with the
// peer's address and closes that connection only; the I/O threads go on.
// At MaxConnections open connections the server makes room before it serves a new one: it
// closes connections that are closing anyway, then idle keep-alive ones, then those that have
// waited longest without sending a whole request header, and says so in the log at most once
// a minute.
// Every request is counted in ServerMetrics() (server_metrics.h): replies by status, the
// time from a request read whole to its reply ready to send, and the requests in flight.
// Errors: Listen and Serve return Error values, in the platform's words ("listen tcp
// 127.0.0.1:80: bind: Address already in use", "open cert.pem: No such file or directory");
// Serve returns "http: Server closed" after Close and "http: Server stopped" (IsServerStopped)
// after Shutdown.
// Thread safety: Listen, UseTLS and Serve from one thread, in that order; Close, Shutdown,
// ReloadTLS, Addr and Port from any thread. The object must outlive the return of Serve.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "project/http/router.h"
#include "toolkit/base/error.h"

namespace project::http {

struct ServerOptions {
  std::string Addr;  // "host:port"; an empty host listens on all interfaces
  std::chrono::nanoseconds ReadTimeout{std::chrono::seconds(120)};
  std::chrono::nanoseconds WriteTimeout{std::chrono::seconds(120)};
  std::chrono::nanoseconds IdleTimeout{0};
  std::size_t MaxBodySize = std::size_t{32} << 20;
  std::size_t MaxHeaderBytes = std::size_t{1} << 20;
  // Bytes of request bodies held at once by the server and its handlers; 0: no bound.
  std::size_t MaxBodyMemory = std::size_t{256} << 20;
  // Open connections at once; 0: DefaultMaxConnections() when Listen runs.
  int MaxConnections = 0;
  int Workers = 0;             // handler threads; 0: DefaultWorkers()
  int IOThreads = 0;           // 0: DefaultIOThreads()
  ServeMux* Router = nullptr;  // nullptr: DefaultServeMux()
  // Served by the server itself before the router when not empty (ServeRequest).
  std::string MetricsPath;
  std::string HealthPath;
  // When not empty, MetricsPath and the AuthPaths need "Authorization: Bearer <AuthToken>".
  std::string AuthToken;
  std::vector<std::string> AuthPaths;
  // Inflate "Content-Encoding: gzip" bodies (capped at MaxBodySize) before the router; other
  // codings, and gzip when off, get 415.
  bool AcceptGzip = false;
  // IP addresses of balancers in front of the server. A request that comes from one of them
  // has the last address of its X-Forwarded-For field, the client the balancer saw, as its
  // RemoteAddr; from anyone else the field is ignored. Entries that are not addresses are
  // logged and ignored when the server is made.
  std::vector<std::string> TrustedProxies;
};

// How long Shutdown lets replies be written after its deadline, once handlers were told to give up.
inline constexpr std::chrono::seconds kShutdownReplyGrace{2};

// The code of the server's own failures that callers tell apart (Error::Is).
enum class ServerErrorCode { kStopped = 1 };
// Whether err is what Serve returns after Shutdown.
bool IsServerStopped(const toolkit::base::Error& err);

// max(8, 4 x the cores the process may use): enough handlers in flight to keep a database busy.
int DefaultWorkers();
// The cores the process may use (toolkit::base::UsableCores), at most 4.
int DefaultIOThreads();
// Raises the process's soft limit of open descriptors to its hard limit and returns the
// limit less a reserve for log files, database connections and the server's own. Windows
// has no such limit: a fixed 16384 there.
int DefaultMaxConnections();

class Server {
 public:
  explicit Server(const ServerOptions& options);
  ~Server();  // NOLINT(bugprone-exception-escape): see server.cpp
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens on options.Addr; settles MaxConnections.
  toolkit::base::Error Listen();
  // Loads a PEM certificate chain and its private key; connections accepted from then on
  // speak HTTPS. With clientCAFile (PEM), clients must present a certificate signed by one
  // of its CAs (mutual TLS).
  toolkit::base::Error UseTLS(const std::string& certFile, const std::string& keyFile,
                              const std::string& clientCAFile = "");
  // Loads the files UseTLS was given again; connections accepted from then on use them,
  // open ones keep what they have. A failure (in the platform's words, naming the file)
  // keeps the files loaded before.
  toolkit::base::Error ReloadTLS();
  // Accepts and serves connections until Close or until the listener breaks.
  toolkit::base::Error Serve();

  toolkit::base::Error ListenAndServe();
  toolkit::base::Error ListenAndServeTLS(const std::string& certFile, const std::string& keyFile,
                                         const std::string& clientCAFile = "");

  // Stops accepting and closes every connection; Serve returns once the handlers still
  // running have finished and every pending ReplyLater has been sent or destroyed (nothing
  // is sent then). Also stops a Serve that has not started yet.
  void Close();

  // Graceful stop: stops accepting, closes the connections that wait for a request, lets
  // the requests already received finish and their replies be written (their connections
  // then close; a pending ReplyLater counts as a running handler), and returns once Serve
  // has returned. At deadline, atDeadline runs (it may
  // make the handlers still running give up, e.g. on their database work) and their replies
  // get kShutdownReplyGrace more; whatever is still open then is closed as by Close and
  // "http: Shutdown deadline exceeded" returned at once (Serve then returns when the
  // handlers still running have finished). Serve returns the stopped result either way. A
  // Serve that has not started yet returns it at once.
  toolkit::base::Error Shutdown(std::chrono::steady_clock::time_point deadline,
                                const std::function<void()>& atDeadline = {});
  // True once Shutdown has been called.
  bool Stopping() const;

  // The bound address "ip:port" and port once listening; "" and 0 before.
  std::string Addr() const;
  std::uint16_t Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace project::http
