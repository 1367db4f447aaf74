// The listener, the accept loop, the I/O threads and the TLS context of the server.
#include "project/http/server/server.h"

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <thread>

#include "project/http/server/core.h"
#include "project/http/server/server_metrics.h"
#include "toolkit/base/paths.h"
#include "toolkit/base/platform.h"
#include "toolkit/log/logger.h"

namespace project::http {

using toolkit::base::Error;
using toolkit::base::MutexLock;
using namespace detail;

namespace {

struct TLSFiles {
  std::string certFile;
  std::string keyFile;
  std::string clientCAFile;  // empty: clients need no certificate
};

const char kServerClosed[] = "http: Server closed";
const char kServerStopped[] = "http: Server stopped";

// Resolves "host:port" for listening; an empty host means every interface (IPv6 and IPv4).
std::pair<tcp::endpoint, Error> ListenEndpoint(asio::io_context& ioc, const std::string& addr) {
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return {{}, Error("listen tcp: address " + addr + ": missing port in address")};
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  unsigned portNumber = 0;
  bool numeric = !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
    if (ec != std::errc() || portNumber > 65535) return {{}, Error("listen tcp: address " + port + ": invalid port")};
    if (host.empty()) return {tcp::endpoint(tcp::v6(), static_cast<std::uint16_t>(portNumber)), Error()};
  }

  boost::system::error_code ec;
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host.empty() ? "::" : host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return {{},
            Error("listen tcp: lookup " + (host.empty() ? port : host) + ": " + (ec ? ec.message() : "no such host"))};
  }
  // Like the platform's own listener, prefer IPv4 for names such as "localhost".
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return {entry.endpoint(), Error()};
  }
  return {results.begin()->endpoint(), Error()};
}

// Mutual TLS: a client must present a certificate signed by a CA of caFile.
Error RequireClientCertificates(asio::ssl::context& context, const std::string& caFile) {
  auto [ca, caError] = toolkit::base::ReadFile(caFile);
  if (caError) return caError;
  boost::system::error_code ec;
  context.add_certificate_authority(asio::buffer(ca), ec);
  if (ec) return Error("tls: failed to load client CA " + caFile + ": " + ec.message());
  // Tells clients which CAs count, so that one holding several certificates picks right.
  if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(caFile.c_str())) {
    SSL_CTX_set_client_CA_list(context.native_handle(), names);
  }
  // Needed for session resumption once peers are verified.
  static const unsigned char kSessionContext[] = "device-ingest";
  SSL_CTX_set_session_id_context(context.native_handle(), kSessionContext, sizeof kSessionContext - 1);
  context.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert, ec);
  if (ec) return Error("tls: " + ec.message());
  return Error();
}

// The PEM files are read here so that a missing or unreadable one is named in the
// platform's words ("open cert.pem: No such file or directory").
std::pair<std::shared_ptr<asio::ssl::context>, Error> LoadTLSContext(const TLSFiles& files) {
  const std::string& certFile = files.certFile;
  const std::string& keyFile = files.keyFile;
  auto [cert, certError] = toolkit::base::ReadFile(certFile);
  if (certError) return {nullptr, certError};
  auto [key, keyError] = toolkit::base::ReadFile(keyFile);
  if (keyError) return {nullptr, keyError};

  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                       asio::ssl::context::single_dh_use);
  boost::system::error_code ec;
  context->use_certificate_chain(asio::buffer(cert), ec);
  if (ec) return {nullptr, Error("tls: failed to load certificate " + certFile + ": " + ec.message())};
  context->use_private_key(asio::buffer(key), asio::ssl::context::pem, ec);
  if (ec) return {nullptr, Error("tls: failed to load private key " + keyFile + ": " + ec.message())};
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    return {nullptr, Error("tls: private key does not match public key")};
  }
  if (!files.clientCAFile.empty()) {
    if (Error err = RequireClientCertificates(*context, files.clientCAFile)) return {nullptr, err};
  }
  return {context, Error()};
}

// Accept failures that pass (too many open files, no buffers): wait and retry.
bool IsTemporary(const boost::system::error_code& ec) {
  int code = ec.value();
  return ec.category() == boost::system::system_category() &&
         (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM);
}

bool IsOutOfDescriptors(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() && (ec.value() == EMFILE || ec.value() == ENFILE);
}

// Runs a shard's I/O until it has no work left. A failure that escapes a completion handler
// (each connection contains its own, so this is the last line) is logged and the loop goes
// on: Asio allows run to be called again after a handler threw.
void RunShard(Shard& shard) noexcept {
  for (;;) {
    try {
      shard.ioc.run();
      return;
    } catch (const std::exception& e) {
      toolkit::log::Errf("http: an I/O thread caught a failure and goes on: %v", std::string(e.what()));
    } catch (...) {
      toolkit::log::Errf("http: an I/O thread caught a failure and goes on: %v", "unknown exception");
    }
  }
}

// How many connections are closed at once to make room at the cap: one scan of every
// connection serves many accepts under a flood.
int ShedBatch(int maxConnections) { return std::max(1, maxConnections / 32); }

}  // namespace

asio::ip::address detail::Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

std::vector<asio::ip::address> detail::ServerCore::ParseAddresses(const std::vector<std::string>& texts) {
  std::vector<asio::ip::address> addresses;
  for (const std::string& text : texts) {
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(text, ec);
    if (ec) {
      toolkit::log::Warnf("http: trusted proxy %q is not an IP address; ignored", text);
    } else {
      addresses.push_back(Unmapped(address));
    }
  }
  return addresses;
}

bool detail::ServerCore::TrustsProxy(const asio::ip::address& peer) const {
  return std::find(trustedProxies.begin(), trustedProxies.end(), Unmapped(peer)) != trustedProxies.end();
}

std::string detail::EndpointText(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string host = address.to_string();
  if (address.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

int DefaultWorkers() { return std::max(8, 4 * toolkit::base::UsableCores()); }
int DefaultIOThreads() { return std::min(4, toolkit::base::UsableCores()); }

#ifdef _WIN32
// Windows sets no per-process limit on sockets; this bounds the memory idle connections hold.
int DefaultMaxConnections() { return 16384; }
#else
int DefaultMaxConnections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const auto descriptors = static_cast<long long>(std::min<rlim_t>(limit.rlim_cur, 1 << 24));
  // Log files, database connections, dump files and the server's own descriptors.
  const long long reserve = std::clamp(descriptors / 4, 16LL, 256LL);
  return static_cast<int>(std::max(1LL, descriptors - reserve));
}
#endif

void Shard::Add(const std::shared_ptr<SessionBase>& session) {
  MutexLock guard(lock);
  sessions.emplace(session.get(), session);
}

void Shard::Remove(const SessionBase* session) {
  MutexLock guard(lock);
  sessions.erase(session);
}

namespace {

// The sessions alive now; the calls on them run outside the table's lock, since a session
// that ends leaves the table.
std::vector<std::shared_ptr<SessionBase>> LiveSessions(Shard& shard) {
  std::vector<std::shared_ptr<SessionBase>> live;
  MutexLock guard(shard.lock);
  for (auto& [key, weak] : shard.sessions) {
    if (auto session = weak.lock()) live.push_back(std::move(session));
  }
  return live;
}

}  // namespace

void Shard::AbortAll() {
  for (auto& session : LiveSessions(*this)) session->Abort();
}

void Shard::CloseIdle() {
  for (auto& session : LiveSessions(*this)) session->CloseIfIdle();
}

void Shard::HandBack(std::unique_ptr<PendingReply> reply) noexcept {
  // The inline state is read on this shard's thread only; another thread's reply is never its.
  if (ioc.get_executor().running_in_this_thread() && reply->session.get() == servingInline) {
    inlineReply = std::move(reply);
    return;
  }
  bool post = false;
  {
    MutexLock guard(inboxLock);
    PendingReply* last = reply.release();
    (inboxTail != nullptr ? inboxTail->next : inboxHead) = last;
    inboxTail = last;
    post = !std::exchange(takeInPosted, true);
  }
  // Until taken in, the reply keeps the shard running, so the context is still there.
  if (!post) return;
  try {
    asio::post(ioc, [this] { TakeIn(); });
  } catch (...) {
    // Out of memory: the replies wait in the inbox for the next one handed back.
    MutexLock guard(inboxLock);
    takeInPosted = false;
  }
}

void Shard::TakeIn() noexcept {
  PendingReply* batch = nullptr;
  {
    MutexLock guard(inboxLock);
    batch = std::exchange(inboxHead, nullptr);
    inboxTail = nullptr;
    takeInPosted = false;
  }
  while (batch != nullptr) {
    std::unique_ptr<PendingReply> reply(batch);
    batch = std::exchange(reply->next, nullptr);
    reply->session->TakeReply(reply->sent);
  }
}

bool IsServerStopped(const Error& err) { return err.Is(ServerErrorCode::kStopped); }

struct Server::Impl {
  explicit Impl(const ServerOptions& options)
      : core(options, options.Router != nullptr ? *options.Router : DefaultServeMux(),
             options.IOThreads > 0 ? options.IOThreads : DefaultIOThreads(),
             options.Workers > 0 ? options.Workers : DefaultWorkers()) {}

  Shard& AcceptShard() { return *core.shards.front(); }

  void Accept() {
    Shard& target = *core.shards[nextShard++ % core.shards.size()];
    acceptor->async_accept(target.ioc, [this, &target](const boost::system::error_code& ec, Socket socket) {
      OnAccept(ec, std::move(socket), target);
    });
  }

  void OnAccept(const boost::system::error_code& ec, Socket socket, Shard& target) {
    if (!ec) {
      retryDelay = std::chrono::milliseconds(0);
      ConnectionTicket ticket(core.openConnections);
      const int open = core.openConnections.load();
      const bool atCap = open > MaxConnections();
      if (atCap) MakeRoom(open);
      std::shared_ptr<asio::ssl::context> tls = CurrentTLS();
      asio::post(target.ioc, [this, &target, socket = std::move(socket), ticket = std::move(ticket),
                              tls = std::move(tls)]() mutable {
        if (tls) {
          StartTlsSession(core, target, std::move(socket), std::move(ticket), std::move(tls));
        } else {
          StartPlainSession(core, target, std::move(socket), std::move(ticket));
        }
      });
      // At the cap the next accept queues behind the closing just asked for, so that a flood
      // of connections cannot outrun it and take the descriptors of the reserve.
      if (atCap) return asio::post(AcceptShard().ioc, [this] { Accept(); });
      return Accept();
    }
    if (core.closed.load() || core.stopping.load()) return;
    if (IsOutOfDescriptors(ec)) MakeRoom(core.openConnections.load());
    if (IsTemporary(ec)) {
      retryDelay = std::clamp(retryDelay * 2, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
      toolkit::log::Errf("http: Accept error: %v; retrying in %dms", ec.message(),
                         static_cast<long long>(retryDelay.count()));
      retryTimer.expires_after(retryDelay);
      retryTimer.async_wait([this](const boost::system::error_code& waitError) {
        if (!waitError && !core.closed.load() && !core.stopping.load()) Accept();
      });
      return;
    }
    // The listener broke: serving ends with that error.
    acceptError = Error("accept tcp " + boundAddr + ": " + ec.message());
    CloseAll();
  }

  int MaxConnections() const { return core.options.MaxConnections; }

  // Closes a batch of the connections that cost least to lose: closing ones, then idle
  // keep-alive ones, then those that have waited longest for a whole request header. Runs on
  // the accept thread; the closing itself runs on each connection's shard.
  void MakeRoom(int open) {
    struct Candidate {
      SessionBase::Phase phase;
      std::chrono::steady_clock::rep since;
      const SessionBase* session;
      Shard* shard;
    };
    std::vector<Candidate> candidates;
    for (auto& shard : core.shards) {
      MutexLock guard(shard->lock);
      // A session leaves the table under this lock before it is destroyed, so its fields
      // can be read through the key while the lock is held.
      for (auto& [session, weak] : shard->sessions) {
        const SessionBase::Phase phase = session->phase.load(std::memory_order_relaxed);
        if (phase == SessionBase::Phase::kBusy || session->shedAsked.load()) continue;
        candidates.push_back({phase, session->phaseSince.load(std::memory_order_relaxed), session, shard.get()});
      }
    }
    const auto batch = std::min<std::size_t>(candidates.size(), static_cast<std::size_t>(ShedBatch(MaxConnections())));
    auto costsLess = [](const Candidate& a, const Candidate& b) {
      return a.phase != b.phase ? a.phase < b.phase : a.since < b.since;
    };
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(batch), candidates.end(),
                      costsLess);
    for (std::size_t i = 0; i < batch; ++i) {
      Shard& shard = *candidates[i].shard;
      std::weak_ptr<SessionBase> victim;
      {
        MutexLock guard(shard.lock);
        auto found = shard.sessions.find(candidates[i].session);
        if (found == shard.sessions.end()) continue;  // ended meanwhile: room made already
        found->first->shedAsked.store(true);          // not chosen again while it closes
        victim = found->second;
      }
      asio::post(shard.ioc, [victim = std::move(victim)] {
        if (auto session = victim.lock()) session->Shed();
      });
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastCapReport >= std::chrono::minutes(1)) {
      lastCapReport = now;
      toolkit::log::Warnf("http: %d connections open, at http.max-connections %d; closing idle ones to make room", open,
                          MaxConnections());
    }
  }

  std::shared_ptr<asio::ssl::context> CurrentTLS() {
    MutexLock guard(core.tlsLock);
    return core.tls;
  }

  void CloseAll() {
    if (core.closed.exchange(true)) return;
    ForEachShard([](Shard& shard) { shard.AbortAll(); });
  }

  // Stops accepting and lets every shard end once its connections have: the pending I/O and
  // the handlers in flight are the work that keeps a shard running until then.
  void StopAccepting() {
    ForEachShard([](Shard& shard) { shard.CloseIdle(); });
  }

  // Runs action on every shard's thread after closing the listener; the shards then run
  // only as long as they have work.
  template <class Action>
  void ForEachShard(Action action) {
    for (auto& shard : core.shards) {
      asio::post(shard->ioc, [this, s = shard.get(), action] {
        if (s == &AcceptShard()) {
          boost::system::error_code ignored;
          if (acceptor) acceptor->close(ignored);
          retryTimer.cancel();
        }
        action(*s);
        s->keepRunning.reset();
      });
    }
  }

  ServerCore core;
  // Below the core, so that they are destroyed before the shard they live on.
  std::optional<tcp::acceptor> acceptor;
  asio::steady_timer retryTimer{AcceptShard().ioc};
  std::chrono::milliseconds retryDelay{0};
  // When the cap was last reported; touched only on the accept thread.
  std::chrono::steady_clock::time_point lastCapReport{};
  std::size_t nextShard = 0;
  Error acceptError;
  TLSFiles tlsFiles GUARDED_BY(core.tlsLock);
  toolkit::base::Mutex serveLock;  // also held while stopping begins
  std::condition_variable serveChanged;
  bool serveCalled GUARDED_BY(serveLock) = false;
  bool serving GUARDED_BY(serveLock) = false;     // Serve is running
  bool serveEnded GUARDED_BY(serveLock) = false;  // Serve has returned
  // A plain mutex: OnAccept reads boundAddr without it, which the analysis would refuse;
  // Listen has set it before Serve starts accepting.
  mutable std::mutex addrLock;
  std::string boundAddr;
  std::uint16_t boundPort = 0;
};

Server::Server(const ServerOptions& options) : impl_(std::make_unique<Impl>(options)) {}

Server::~Server() { Close(); }  // NOLINT(bugprone-exception-escape): only an allocation can throw there

Error Server::Listen() {
  if (impl_->acceptor) return Error("http: Server already listening");
  const std::string& addr = impl_->core.options.Addr;
  auto [endpoint, err] = ListenEndpoint(impl_->AcceptShard().ioc, addr);
  if (err) return err;

  tcp::acceptor acceptor(impl_->AcceptShard().ioc);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    // No IPv6 on this machine: every interface means every IPv4 interface.
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    ec.clear();
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return Error("listen tcp " + addr + ": socket: " + ec.message());
  if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
#ifndef _WIN32
  // Windows' SO_REUSEADDR would let this listener take a port another one is using.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acceptor.bind(endpoint, ec);
  if (ec) return Error("listen tcp " + addr + ": bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen tcp " + addr + ": listen: " + ec.message());

  tcp::endpoint bound = acceptor.local_endpoint(ec);
  impl_->acceptor.emplace(std::move(acceptor));
  if (impl_->core.options.MaxConnections <= 0) impl_->core.options.MaxConnections = DefaultMaxConnections();
  std::lock_guard guard(impl_->addrLock);
  impl_->boundAddr = EndpointText(bound);
  impl_->boundPort = bound.port();
  return Error();
}

Error Server::UseTLS(const std::string& certFile, const std::string& keyFile, const std::string& clientCAFile) {
  TLSFiles files{certFile, keyFile, clientCAFile};
  auto [context, err] = LoadTLSContext(files);
  if (err) return err;
  MutexLock guard(impl_->core.tlsLock);
  impl_->core.tls = std::move(context);
  impl_->tlsFiles = std::move(files);
  return Error();
}

Error Server::ReloadTLS() {
  TLSFiles files;
  {
    MutexLock guard(impl_->core.tlsLock);
    if (!impl_->core.tls) return Error("http: Server does not use TLS");
    files = impl_->tlsFiles;
  }
  auto [context, err] = LoadTLSContext(files);
  if (err) return err;
  MutexLock guard(impl_->core.tlsLock);
  impl_->core.tls = std::move(context);
  return Error();
}

Error Server::Serve() {
  {
    // Under the lock Shutdown takes, so that it either sees this Serve running or stops it here.
    MutexLock guard(impl_->serveLock);
    if (impl_->core.stopping.load()) return Error(kServerStopped, ServerErrorCode::kStopped);
    if (impl_->serveCalled || impl_->core.closed.load()) return Error(kServerClosed);
    if (!impl_->acceptor) return Error("http: Server not listening");
    impl_->serveCalled = true;
    impl_->serving = true;
  }

  for (auto& shard : impl_->core.shards) shard->keepRunning.emplace(shard->ioc.get_executor());
  asio::post(impl_->AcceptShard().ioc, [impl = impl_.get()] { impl->Accept(); });
  std::vector<std::thread> ioThreads;
  try {
    for (std::size_t i = 1; i < impl_->core.shards.size(); ++i) {
      ioThreads.emplace_back([shard = impl_->core.shards[i].get()] { RunShard(*shard); });
    }
  } catch (const std::exception& e) {
    // Without all its threads the server cannot serve: it stops in order instead.
    impl_->acceptError = Error(std::string("http: cannot start an I/O thread: ") + e.what());
    impl_->CloseAll();
    // Shards that got no thread are run here until their connections have ended.
    for (std::size_t i = ioThreads.size() + 1; i < impl_->core.shards.size(); ++i) RunShard(*impl_->core.shards[i]);
  }
  RunShard(impl_->AcceptShard());
  for (std::thread& t : ioThreads) t.join();
  Error result = impl_->acceptError            ? impl_->acceptError
                 : impl_->core.stopping.load() ? Error(kServerStopped, ServerErrorCode::kStopped)
                                               : Error(kServerClosed);
  {
    MutexLock guard(impl_->serveLock);
    impl_->serving = false;
    impl_->serveEnded = true;
  }
  impl_->serveChanged.notify_all();
  return result;
}

Error Server::ListenAndServe() {
  if (Error err = Listen()) return err;
  return Serve();
}

Error Server::ListenAndServeTLS(const std::string& certFile, const std::string& keyFile,
                                const std::string& clientCAFile) {
  if (Error err = Listen()) return err;
  if (Error err = UseTLS(certFile, keyFile, clientCAFile)) return err;
  return Serve();
}

void Server::Close() { impl_->CloseAll(); }

Error Server::Shutdown(std::chrono::steady_clock::time_point deadline, const std::function<void()>& atDeadline) {
  MutexLock guard(impl_->serveLock);
  if (!impl_->core.stopping.exchange(true) && !impl_->core.closed.load()) impl_->StopAccepting();
  if (!impl_->serving) return Error();
  auto ended = [this]() REQUIRES(impl_->serveLock) { return impl_->serveEnded; };
  if (guard.WaitUntil(impl_->serveChanged, deadline, ended)) return Error();
  if (atDeadline) {
    guard.Unlock();
    atDeadline();
    guard.Lock();
    if (guard.WaitFor(impl_->serveChanged, kShutdownReplyGrace, ended))
      return Error("http: Shutdown deadline exceeded");
  }
  guard.Unlock();
  impl_->CloseAll();
  return Error("http: Shutdown deadline exceeded");
}

bool Server::Stopping() const { return impl_->core.stopping.load(); }

std::string Server::Addr() const {
  std::lock_guard guard(impl_->addrLock);
  return impl_->boundAddr;
}

std::uint16_t Server::Port() const {
  std::lock_guard guard(impl_->addrLock);
  return impl_->boundPort;
}

}  // namespace project::http
