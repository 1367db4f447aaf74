// Internal to the server's own .cpp files: the state every connection shares, on Asio.
// Nothing outside src/project/http/server includes this header (Beast and Asio are heavy to
// compile).
//
// A Shard is one io_context run by one I/O thread; each connection lives on one shard, so
// the shard's executor serialises everything the connection does (it is the connection's
// strand). The shard also tracks its live connections so that Close can reach them, and
// takes in the replies that asynchronous handlers hand back from other threads.
// Thread safety: ServerCore is read-only while serving except for the TLS context, which is
// swapped under its lock; a shard's session table and its inbox of replies are guarded by
// locks of their own.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "project/http/server/server.h"
#include "toolkit/base/mutex.h"

namespace project::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// A connection's socket, bound to its shard's io_context: the concrete executor spares every
// operation the cost of a type-erased one.
using Socket = asio::basic_stream_socket<tcp, asio::io_context::executor_type>;

// What Close, Shutdown and the connection cap need of a connection; their calls run on the
// connection's shard.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  // Where a connection stands, in the order the cap closes connections to make room:
  // kClosing (its last reply is sent), kIdle (keep-alive, nothing of a next request yet),
  // kAwaitingRequest (new, in its TLS handshake, or reading a request header), kBusy
  // (reading a body, in its handler or writing a reply: never closed to make room).
  enum class Phase : int { kClosing, kIdle, kAwaitingRequest, kBusy };

  virtual ~SessionBase() = default;
  virtual void Abort() = 0;
  // Closes the connection when it is waiting for a request; a connection busy with one
  // finishes it and closes after its reply.
  virtual void CloseIfIdle() = 0;
  // Closes the connection to make room at the cap, unless it has become busy meanwhile.
  virtual void Shed() = 0;
  // Takes in the reply its asynchronous handler handed back (sent) or dropped.
  virtual void TakeReply(bool sent) noexcept = 0;

  // Written on the connection's shard, read by the thread that makes room at the cap.
  std::atomic<Phase> phase{Phase::kAwaitingRequest};
  std::atomic<std::chrono::steady_clock::rep> phaseSince{std::chrono::steady_clock::now().time_since_epoch().count()};
  // Set by the thread making room once it has chosen this connection.
  mutable std::atomic<bool> shedAsked{false};

 protected:
  void EnterPhase(Phase next) {
    phase.store(next, std::memory_order_relaxed);
    phaseSince.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
};

// One open connection counted against the cap, from its accept until its session ends.
class ConnectionTicket {
 public:
  explicit ConnectionTicket(std::atomic<int>& open) : open_(&open) { open_->fetch_add(1); }
  ConnectionTicket(ConnectionTicket&& other) noexcept : open_(std::exchange(other.open_, nullptr)) {}
  ConnectionTicket& operator=(ConnectionTicket&&) = delete;
  ~ConnectionTicket() {
    if (open_ != nullptr) open_->fetch_sub(1);
  }

 private:
  std::atomic<int>* open_;
};

// The request body bytes one connection holds, counted against the server's bound.
class BodyBytes {
 public:
  BodyBytes(std::atomic<std::size_t>& held, std::size_t bound) : held_(held), bound_(bound) {}
  BodyBytes(const BodyBytes&) = delete;
  BodyBytes& operator=(const BodyBytes&) = delete;
  ~BodyBytes() { Release(); }

  // Counts the connection's body as `total` bytes; false, with nothing changed, when that
  // would take the bodies held at once past the bound.
  bool GrowTo(std::size_t total) {
    if (total <= mine_) return true;
    const std::size_t more = total - mine_;
    std::size_t now = held_.load(std::memory_order_relaxed);
    do {
      if (bound_ != 0 && now + more > bound_) return false;
    } while (!held_.compare_exchange_weak(now, now + more, std::memory_order_relaxed));
    mine_ = total;
    return true;
  }
  void Release() {
    held_.fetch_sub(mine_, std::memory_order_relaxed);
    mine_ = 0;
  }

 private:
  std::atomic<std::size_t>& held_;
  const std::size_t bound_;
  std::size_t mine_ = 0;
};

struct PendingReply;

struct Shard {
  // The table outlives the io_context: destroying the context destroys sessions, which
  // leave the table as they go.
  toolkit::base::Mutex lock;
  std::unordered_map<const SessionBase*, std::weak_ptr<SessionBase>> sessions GUARDED_BY(lock);
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;

  void Add(const std::shared_ptr<SessionBase>& session) EXCLUDES(lock);
  void Remove(const SessionBase* session) EXCLUDES(lock);
  // Aborts every live session; runs on this shard's thread.
  void AbortAll();
  // CloseIfIdle on every live session; runs on this shard's thread.
  void CloseIdle();
  // Hands a reply back to this shard's thread; any thread. The replies are taken in by one
  // task per batch: the first into an empty inbox posts the task, the others ride along, so
  // that a writer completing many requests at once wakes the thread once, not per request.
  // A reply handed back by the handler running inline (below) is kept for it instead.
  void HandBack(std::unique_ptr<PendingReply> reply) noexcept EXCLUDES(inboxLock);

  // Runs an asynchronous handler of session here and now, on this shard's thread; a reply it
  // hands back before it returns comes back from this call (else null), spared the trip
  // through the inbox and the task that takes it in. Rethrows what the handler throws.
  template <class Call>
  std::unique_ptr<PendingReply> RunInline(const SessionBase& session, Call call);

 private:
  // Takes in every reply handed back so far; runs on this shard's thread.
  void TakeIn() noexcept EXCLUDES(inboxLock);

  // The session whose handler runs inline now, and the reply it handed back; this shard's
  // thread only.
  const SessionBase* servingInline = nullptr;
  std::unique_ptr<PendingReply> inlineReply;

  toolkit::base::Mutex inboxLock;
  PendingReply* inboxHead GUARDED_BY(inboxLock) = nullptr;  // owned; linked through PendingReply::next
  PendingReply* inboxTail GUARDED_BY(inboxLock) = nullptr;
  bool takeInPosted GUARDED_BY(inboxLock) = false;
};

// One reply an asynchronous handler owes its connection, from the handler's call until the
// shard has taken it in. It keeps the session alive, and with it the request and the writer
// the handler works with, and keeps the shard running, as a running handler does.
struct PendingReply {
  PendingReply(std::shared_ptr<SessionBase> owner, Shard& home)
      : session(std::move(owner)), shard(home), keepRunning(home.ioc.get_executor()) {}

  std::shared_ptr<SessionBase> session;
  Shard& shard;
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning;
  bool sent = false;
  // In the shard's inbox; guarded by its inboxLock while linked there, and read without it
  // once the batch has been taken out, so it carries no annotation.
  PendingReply* next = nullptr;
};

template <class Call>
std::unique_ptr<PendingReply> Shard::RunInline(const SessionBase& session, Call call) {
  struct Serving {
    Shard& shard;
    // A reply left behind by a handler that threw is dropped with the connection.
    ~Serving() {
      shard.servingInline = nullptr;
      shard.inlineReply.reset();
    }
  } serving{*this};
  servingInline = &session;
  call();
  return std::move(inlineReply);
}

struct ServerCore {
  ServerCore(const ServerOptions& opts, ServeMux& mux, int ioThreads, int workerThreads)
      : options(opts),
        router(&mux),
        trustedProxies(ParseAddresses(opts.TrustedProxies)),
        workers(static_cast<std::size_t>(workerThreads)) {
    for (int i = 0; i < ioThreads; ++i) shards.push_back(std::make_unique<Shard>());
  }
  // Handlers already posted still run, while the shards they reply to are still there.
  ~ServerCore() {
    workers.wait();
    opsWorkers.wait();
  }
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  // The addresses of texts, IPv4-mapped IPv6 ones as IPv4; a text that is none is logged.
  static std::vector<asio::ip::address> ParseAddresses(const std::vector<std::string>& texts);
  bool TrustsProxy(const asio::ip::address& peer) const;

  ServerOptions options;
  ServeMux* router;
  const std::vector<asio::ip::address> trustedProxies;
  std::atomic<int> openConnections{0};
  std::atomic<std::size_t> bodyBytesHeld{0};
  std::atomic<bool> closed{false};
  // Set by Shutdown: accept nothing more, keep no connection alive after its reply.
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<Shard>> shards;
  // Plain handlers may block (database work), so they run here and never on the I/O threads;
  // the queue needs no bound of its own, as a connection posts at most one task at a time.
  // The health and metrics pages have threads of their own, so that they never wait behind
  // handlers stuck on a database.
  asio::thread_pool workers;
  asio::thread_pool opsWorkers{2};

  toolkit::base::Mutex tlsLock;
  std::shared_ptr<asio::ssl::context> tls GUARDED_BY(tlsLock);  // null: plain HTTP
};

// "ip:port", "[v6]:port".
std::string EndpointText(const tcp::endpoint& endpoint);
// An IPv4-mapped IPv6 address (::ffff:a.b.c.d, a dual-stack listener's IPv4 peer) as IPv4.
asio::ip::address Unmapped(const asio::ip::address& address);

// Serves one accepted connection; called on the socket's shard. Never throws: a connection
// that cannot be set up is logged and closed.
void StartPlainSession(ServerCore& core, Shard& shard, Socket socket, ConnectionTicket ticket);
void StartTlsSession(ServerCore& core, Shard& shard, Socket socket, ConnectionTicket ticket,
                     std::shared_ptr<asio::ssl::context> tls);

}  // namespace project::http::detail
