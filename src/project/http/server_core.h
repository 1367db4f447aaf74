// Internal to the server's own .cpp files: the state every connection shares, on Asio.
// Nothing outside src/project/http includes this header (Beast and Asio are heavy to compile).
//
// A Shard is one io_context run by one I/O thread; each connection lives on one shard, so
// the shard's executor serialises everything the connection does (it is the connection's
// strand). The shard also tracks its live connections so that Close can reach them.
// Thread safety: ServerCore is read-only while serving except for the TLS context, which is
// swapped under its lock; a shard's session table is guarded by its own lock.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "project/http/server.h"
#include "project/http/worker_pool.h"

namespace project::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// What Close and Shutdown need of a connection; both run on the connection's shard.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  virtual void Abort() = 0;
  // Closes the connection when it is waiting for a request; a connection busy with one
  // finishes it and closes after its reply.
  virtual void CloseIfIdle() = 0;
};

struct Shard {
  // The table outlives the io_context: destroying the context destroys sessions, which
  // leave the table as they go.
  std::mutex lock;
  std::unordered_map<const SessionBase*, std::weak_ptr<SessionBase>> sessions;
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;

  void Add(const std::shared_ptr<SessionBase>& session);
  void Remove(const SessionBase* session);
  // Aborts every live session; runs on this shard's thread.
  void AbortAll();
  // CloseIfIdle on every live session; runs on this shard's thread.
  void CloseIdle();
};

struct ServerCore {
  ServerCore(const ServerOptions& opts, ServeMux& mux, int ioThreads, int workerThreads)
      : options(opts), router(&mux), workers(workerThreads) {
    for (int i = 0; i < ioThreads; ++i) shards.push_back(std::make_unique<Shard>());
  }

  ServerOptions options;
  ServeMux* router;
  std::atomic<bool> closed{false};
  // Set by Shutdown: accept nothing more, keep no connection alive after its reply.
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<Shard>> shards;
  // Declared after the shards so that it dies first: handlers still running finish and
  // post their replies while the shards are still there.
  WorkerPool workers;

  std::mutex tlsLock;
  std::shared_ptr<asio::ssl::context> tls;  // null: plain HTTP
};

// "ip:port", "[v6]:port".
std::string EndpointText(const tcp::endpoint& endpoint);

// Serves one accepted connection; called on the socket's shard.
void StartPlainSession(ServerCore& core, Shard& shard, tcp::socket socket);
void StartTlsSession(ServerCore& core, Shard& shard, tcp::socket socket, std::shared_ptr<asio::ssl::context> tls);

}  // namespace project::http::detail
