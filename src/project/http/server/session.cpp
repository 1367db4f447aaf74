// One connection: reads requests, runs their handlers, writes replies.
//
// A plain handler runs on the worker pool (the server's own pages on theirs) and its reply
// is posted back to the connection's thread. An asynchronous handler runs on the
// connection's thread itself and hands its reply back through the shard's inbox, from
// whatever thread calls ReplyLater::Send (a reply sent before the handler returns is taken
// at once); the connection waits for it, reading nothing more.
// Time-outs are one timer per connection against a deadline that each phase sets.
// The session object lives as long as an operation of its own is pending, a handler of its
// own is running or a reply is owed to it; everything it does runs on its shard's thread
// except a plain handler and an asynchronous handler's work after it has returned.
// Every completion handler runs guarded: what it throws is logged with the peer's address and
// closes this connection alone.
#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project/http/server/core.h"
#include "project/http/server/gates.h"
#include "project/http/server/server_metrics.h"
#include "toolkit/base/platform.h"
#include "toolkit/base/text.h"
#include "toolkit/log/logger.h"

namespace project::http::detail {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace ssl = asio::ssl;

constexpr std::size_t kReadChunk = 4096;
// Beast keeps a header field's name and value in 16-bit lengths and throws past them; a
// field this long is refused as a header too large instead.
constexpr std::size_t kMaxFieldText = 0xFFFF - 2;
// Room in the read buffer beyond the header limit: one read of Beast's, plus a chunk header.
constexpr std::size_t kReadBufferSlack = 64 * 1024 + kReadChunk;
// Seconds a collector refused for the bodies held at once is asked to wait.
constexpr std::string_view kRetryAfterSeconds = "1";
// How long a closing connection keeps reading what the peer still sends, so that our last
// reply is not lost to a reset caused by unread input.
constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The Date field's text ("Sun, 06 Nov 1994 08:49:37 GMT"), made at most once a second per thread.
// Plain arrays, not std::string: MinGW frees a thread's thread_local storage before it runs
// their destructors.
std::string_view HttpDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cachedText[64];
  thread_local std::size_t cachedLength = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    const std::tm tm = toolkit::base::UtcCalendar(now);
    cachedLength = std::strftime(cachedText, sizeof cachedText, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cachedSecond = now;
  }
  return std::string_view(cachedText, cachedLength);
}

// A request the parser refused, as opposed to a peer that went away mid-request.
bool IsMalformed(const beast::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message && ec != bhttp::error::need_more &&
         ec != bhttp::error::need_buffer;
}

bool StatusAllowsBody(unsigned status) { return status != 204 && status != 304; }

std::string_view Reason(unsigned status) { return bhttp::obsolete_reason(bhttp::int_to_status(status)); }

// A reply's head is written with the Append functions below rather than by Beast's
// serializer, which costs several times more, and every reply passes this way.
// "HTTP/1.1 200 OK\r\n"; version as in the request (11 for HTTP/1.1).
void AppendStatusLine(std::string& out, int version, unsigned status) {
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += std::to_string(status);
  out += ' ';
  out += Reason(status);
  out += "\r\n";
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// Content-Length when the reply has a body (or would have, for HEAD), the Connection field
// where the version needs it to say what happens next, and the blank line.
void AppendFraming(std::string& out, int version, bool keepAlive, std::optional<std::size_t> length) {
  if (length) AppendField(out, "Content-Length", std::to_string(*length));
  if (version >= 11 && !keepAlive) AppendField(out, "Connection", "close");
  if (version < 11 && keepAlive) AppendField(out, "Connection", "keep-alive");
  out += "\r\n";
}

// Transfer codings other than chunked alone: Beast would deliver the body still coded.
bool HasUnsupportedTransferCoding(const bhttp::fields& fields) {
  auto [field, end] = fields.equal_range(bhttp::field::transfer_encoding);
  for (; field != end; ++field) {
    for (const auto& coding : bhttp::token_list(field->value())) {
      if (!beast::iequals(coding, "chunked")) return true;
    }
  }
  return false;
}

// The request parser with a bound on single header and trailer fields. Trailer fields are
// read and dropped: none is used, and none may pass for a header (an Authorization or a
// Content-Encoding sent after the body).
class RequestParser final : public bhttp::request_parser<bhttp::string_body> {
 private:
  void on_field_impl(bhttp::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override {
    if (nameText.size() > kMaxFieldText || value.size() > kMaxFieldText) {
      ec = bhttp::error::header_limit;
      return;
    }
    if (!is_header_done()) get().insert(name, nameText, value);
  }
};

std::string ExceptionText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The far end of a connection: its "ip:port", and whether it is one of the trusted proxies.
struct Peer {
  std::string text;
  bool trustedProxy = false;
};

// The client a trusted proxy saw: the last address of the last X-Forwarded-For field, the one
// that proxy appended; none when there is no such field or it does not end in an address.
std::optional<std::string> ForwardedClient(const Header& headers) {
  const std::vector<std::string>& fields = headers.Values("X-Forwarded-For");
  if (fields.empty()) return std::nullopt;
  std::string_view last = fields.back();
  if (const std::size_t comma = last.rfind(','); comma != std::string_view::npos) last.remove_prefix(comma + 1);
  boost::system::error_code ec;
  const asio::ip::address client = asio::ip::make_address(toolkit::base::Trim(last), ec);
  if (ec) return std::nullopt;
  return Unmapped(client).to_string();
}

template <class Derived>
class HttpSession : public SessionBase {
 public:
  HttpSession(ServerCore& core, Shard& shard, Peer peer, ConnectionTicket ticket)
      : core_(core),
        shard_(shard),
        buffer_(core.options.MaxHeaderBytes + kReadBufferSlack),
        remote_(std::move(peer.text)),
        fromTrustedProxy_(peer.trustedProxy),
        ticket_(std::move(ticket)),
        bodyBytes_(core.bodyBytesHeld, core.options.MaxBodyMemory),
        timer_(shard.ioc) {}
  ~HttpSession() override { shard_.Remove(this); }

  void Abort() override { Lowest().close(); }
  void CloseIfIdle() override {
    const Phase now = phase.load();
    if (now == Phase::kIdle || now == Phase::kAwaitingRequest) Abort();
  }
  void Shed() override {
    if (phase.load() == Phase::kBusy) {
      shedAsked.store(false);  // busy again: it may be chosen once it waits again
      return;
    }
    metrics_.connectionsShed.Add();
    Abort();
  }

  void TakeReply(bool sent) noexcept override {
    // Not awaited when the handler threw: its connection is closed already.
    if (!std::exchange(awaitingReply_, false)) return;
    try {
      if (!sent) toolkit::log::Errf("http: %s: connection closed: the handler dropped its reply", remote_);
      FinishRequest(sent);
    } catch (...) {
      Fail(std::current_exception());
    }
  }

 protected:
  Derived& Self() { return static_cast<Derived&>(*this); }
  std::shared_ptr<Derived> SharedThis() { return std::static_pointer_cast<Derived>(shared_from_this()); }
  Socket& Lowest() { return beast::get_lowest_layer(Self().Stream()); }

  // A completion handler that calls body(session, results...) and contains what it throws.
  template <class Body>
  auto Guarded(Body body) {
    return [self = SharedThis(), body = std::move(body)](auto&&... results) mutable {
      try {
        body(*self, std::forward<decltype(results)>(results)...);
      } catch (...) {
        self->Fail(std::current_exception());
      }
    };
  }

  // Logs a failure of this connection's own handling, once, and closes the connection.
  void Fail(const std::exception_ptr& failure) noexcept {
    try {
      if (!failed_)
        toolkit::log::Errf("http: %s: connection closed after a failure: %v", remote_, ExceptionText(failure));
      failed_ = true;
      Abort();
    } catch (...) {
      // Logging or closing failed too (no memory left): the session ends with its last owner.
    }
  }

  // The connection is closed when it is still waiting at the deadline `limit` from now
  // (none when zero or less). The deadline holds until the next call.
  void SetDeadline(std::chrono::nanoseconds limit) {
    deadline_ = limit.count() > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(limit)
                                  : Clock::time_point::max();
    // Every request moves the deadline further out; the timer is left waiting for the old one
    // and catches up when it fires, so that a request costs no timer operation of its own.
    if (deadline_ < timerAt_) ArmTimer();
  }

  void ReadRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(core_.options.MaxHeaderBytes, UINT32_MAX)));
    parser_->body_limit(core_.options.MaxBodySize);
    if (firstRequest_) return ReadHeader();  // waiting since its accept
    if (buffer_.size() > 0) {
      EnterPhase(Phase::kAwaitingRequest);
      return ReadHeader();
    }
    // An idle keep-alive connection waits for the first bytes of its next request under the
    // idle time-out; the read time-out starts when they arrive.
    EnterPhase(Phase::kIdle);
    auto idle = core_.options.IdleTimeout.count() > 0 ? core_.options.IdleTimeout : core_.options.ReadTimeout;
    SetDeadline(idle);
    Self().Stream().async_read_some(buffer_.prepare(kReadChunk),
                                    Guarded([](HttpSession& self, beast::error_code ec, std::size_t n) {
                                      if (ec) return self.Abort();
                                      self.buffer_.commit(n);
                                      self.EnterPhase(Phase::kAwaitingRequest);
                                      self.ReadHeader();
                                    }));
  }

  // Reads and drops whatever the peer still sends until it closes or the linger time ends.
  void Linger() {
    EnterPhase(Phase::kClosing);
    buffer_.clear();
    Self().Stream().async_read_some(buffer_.prepare(kReadChunk),
                                    Guarded([](HttpSession& self, beast::error_code ec, std::size_t) {
                                      if (ec) return self.Abort();
                                      self.Linger();
                                    }));
  }

  ServerCore& core_;
  Shard& shard_;
  beast::flat_buffer buffer_;

 private:
  void ReadHeader() {
    SetDeadline(core_.options.ReadTimeout);
    // A request mostly arrives whole in one read: a header buffered already is parsed here
    // and now, without an asynchronous read that would find nothing more to read.
    if (buffer_.size() > 0) {
      beast::error_code ec;
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (ec ? ec != bhttp::error::need_more : parser_->is_header_done()) return OnHeader(ec);
    }
    bhttp::async_read_header(Self().Stream(), buffer_, *parser_,
                             Guarded([](HttpSession& self, beast::error_code ec, std::size_t) { self.OnHeader(ec); }));
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    firstRequest_ = false;
    EnterPhase(Phase::kBusy);
    const auto& message = parser_->get();
    bool hostMissing = message.version() >= 11 && message.find(bhttp::field::host) == message.end();
    if (hostMissing || !ParseRequestTarget(message.target(), request_.Path, request_.RawQuery)) {
      return Reject(400, "malformed request target or no Host");
    }
    if (HasUnsupportedTransferCoding(message)) return Reject(501, "transfer coding other than chunked");
    if (parser_->is_done()) return RouteRequest();
    // Refused before a byte of the body is read, and before the client is told to send it.
    if (!bodyBytes_.GrowTo(parser_->content_length().value_or(0))) return RefuseBodyMemory();
    if (message.version() >= 11 && beast::iequals(message[bhttp::field::expect], "100-continue")) {
      asio::async_write(Self().Stream(), asio::buffer(kContinue.data(), kContinue.size()),
                        Guarded([](HttpSession& self, beast::error_code writeError, std::size_t) {
                          if (writeError) return self.Abort();
                          self.ReadBody();
                        }));
      return;
    }
    ReadBody();
  }

  // Reads the body piece by piece, so that a chunked body is counted against the bodies held
  // at once as it grows.
  void ReadBody() {
    bhttp::async_read_some(Self().Stream(), buffer_, *parser_,
                           Guarded([](HttpSession& self, beast::error_code ec, std::size_t) {
                             if (ec) return self.OnReadError(ec);
                             if (!self.bodyBytes_.GrowTo(self.parser_->get().body().capacity())) {
                               return self.RefuseBodyMemory();
                             }
                             if (!self.parser_->is_done()) return self.ReadBody();
                             self.RouteRequest();
                           }));
  }

  void OnReadError(const beast::error_code& ec) {
    if (ec == bhttp::error::body_limit) return Reject(413, ec.message());
    // A header, trailer or chunk line that does not fit the read buffer is too large as well.
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return Reject(431, ec.message());
    if (IsMalformed(ec)) return Reject(400, ec.message());
    Abort();  // timed out, closed or reset by the peer: nobody to answer
  }

  void RefuseBodyMemory() {
    metrics_.bodiesRefused.Add();
    Reject(503, "request bodies held at once at http.max-body-memory", kRetryAfterSeconds);
  }

  // The request read whole goes to the server's own page, an asynchronous handler or the
  // pool of plain handlers.
  void RouteRequest() {
    EnterPhase(Phase::kBusy);
    SetDeadline({});  // a handler takes the time it takes
    auto& message = parser_->get();
    request_.Method = std::string(message.method_string());
    request_.Target = std::string(message.target());
    request_.Version = static_cast<int>(message.version());
    for (const auto& field : message) request_.Headers.Add(field.name_string(), field.value());
    request_.Body = std::move(message.body());
    request_.RemoteAddr = fromTrustedProxy_ ? ForwardedClient(request_.Headers).value_or(remote_) : remote_;
    request_.TLS = Derived::kTLS;
    request_.ClientSubject = Self().ClientSubject();
    keepAlive_ = message.keep_alive();
    isHead_ = message.method() == bhttp::verb::head;
    parser_.reset();
    metrics_.requestsInFlight.Add();
    dispatched_ = std::chrono::steady_clock::now();

    if (IsServerPage(core_.options, request_.Path)) return RunOnPool(core_.opsWorkers, nullptr);
    const ServeMux::Route route = core_.router->Find(request_.Path);
    if (route.asyncHandler != nullptr) return ServeAsync(*route.asyncHandler);
    RunOnPool(core_.workers, route.handler);
  }

  // Runs the gates and a plain handler (or the server's own page) on a thread of pool; the
  // session touches nothing else meanwhile. The tracked work keeps the shard running until
  // the reply has been handed back.
  void RunOnPool(asio::thread_pool& pool, const Handler* handler) {
    asio::post(pool, [self = SharedThis(), handler, work = asio::make_work_guard(shard_.ioc)] {
      const bool served = self->Contain([&] {
        ServeRequest(self->core_.options, handler, self->core_.stopping.load(), self->writer_, self->request_);
      });
      try {
        asio::post(self->shard_.ioc, self->Guarded([served](HttpSession& session) { session.FinishRequest(served); }));
      } catch (...) {
        // The reply cannot reach the connection's thread; the connection closes with its
        // last owner.
        self->Fail(std::current_exception());
      }
    });
  }

  // Runs the gates and an asynchronous handler here, on the connection's thread. The reply
  // comes back through TakeReply, or at once when a gate made it.
  void ServeAsync(const AsyncHandler& handler) {
    bool passed = false;
    std::unique_ptr<PendingReply> replied;
    const bool served = Contain([&] {
      passed = PassGates(core_.options, core_.stopping.load(), writer_, request_);
      if (!passed) return;
      awaitingReply_ = true;
      replied = shard_.RunInline(*this, [&] {
        handler(writer_, request_, MakeReplyLater(std::make_unique<PendingReply>(shared_from_this(), shard_)));
      });
    });
    if (!served) {
      awaitingReply_ = false;  // whatever the handler did with its reply, the connection closes
      return FinishRequest(false);
    }
    if (!passed) return FinishRequest(true);
    if (replied) TakeReply(replied->sent);
  }

  // Calls a handler, gates included; what it throws is logged as the handler's failure, and
  // false returned.
  template <class Call>
  bool Contain(Call call) noexcept {
    try {
      call();
      return true;
    } catch (...) {
      toolkit::log::Errf("http: panic serving %s: %v", remote_, ExceptionText(std::current_exception()));
      return false;
    }
  }

  // The request is done with: its reply goes out, or the connection closes when there is
  // none (the handler failed or dropped it) or nobody left to send it to (closed meanwhile).
  void FinishRequest(bool replyReady) {
    metrics_.requestsInFlight.Sub();
    if (!replyReady || !Lowest().is_open()) return Abort();
    WriteReply();
  }

  void WriteReply() {
    const unsigned status = static_cast<unsigned>(writer_.Status());
    metrics_.Requests(static_cast<int>(status)).Add();
    metrics_.requestDuration.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - dispatched_).count());
    bool keepAlive = keepAlive_ && !core_.stopping.load();
    replyHead_.clear();
    AppendStatusLine(replyHead_, request_.Version, status);
    bool dated = false;
    for (const auto& [name, values] : writer_.Header()) {
      // Framing is the server's business, whatever the handler put there; a handler may
      // only ask for the connection to close.
      if (name == "Connection") {
        if (!values.empty() && beast::iequals(values.front(), "close")) keepAlive = false;
        continue;
      }
      if (name == "Content-Length" || name == "Transfer-Encoding") continue;
      dated = dated || name == "Date";
      for (const std::string& value : values) AppendField(replyHead_, name, value);
    }
    if (!dated) AppendField(replyHead_, "Date", HttpDate());
    std::optional<std::size_t> length;
    if (StatusAllowsBody(status)) {
      replyBody_ = writer_.TakeBody();
      length = replyBody_.size();
      if (isHead_) replyBody_.clear();
    }
    AppendFraming(replyHead_, request_.Version, keepAlive, length);
    // Fresh for the next request on this connection, and the request body freed now.
    request_ = Request();
    bodyBytes_.Release();
    writer_ = ResponseWriter();
    Send(keepAlive);
  }

  // Answers a request that is not handed to a handler and closes the connection.
  void Reject(unsigned status, std::string_view why, std::string_view retryAfter = {}) {
    EnterPhase(Phase::kBusy);
    toolkit::log::Warnf("http: %s: refused with %d: %s", remote_, static_cast<int>(status), std::string(why));
    metrics_.Requests(static_cast<int>(status)).Add();
    parser_.reset();
    bodyBytes_.Release();
    replyHead_.clear();
    AppendStatusLine(replyHead_, 11, status);
    AppendField(replyHead_, "Content-Type", "text/plain; charset=utf-8");
    AppendField(replyHead_, "Date", HttpDate());
    if (!retryAfter.empty()) AppendField(replyHead_, "Retry-After", retryAfter);
    replyBody_ = std::to_string(status) + " " + std::string(Reason(status));
    AppendFraming(replyHead_, 11, false, replyBody_.size());
    Send(false);
  }

  // Writes the reply's head and body in one go.
  void Send(bool keepAlive) {
    const std::array<asio::const_buffer, 2> reply{asio::buffer(replyHead_), asio::buffer(replyBody_)};
    beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(reply);
    // Mostly the socket takes the whole reply at once, and the asynchronous write and its
    // timer are spared. Only when nothing of a next request is buffered: the connection
    // then waits on the socket next, so that pipelined requests cannot nest these calls.
    if (buffer_.size() == 0) {
      rest.consume(Self().WriteNow(reply));
      if (beast::buffer_bytes(rest) == 0) return Sent(keepAlive);
    }
    SetDeadline(core_.options.WriteTimeout);
    asio::async_write(Self().Stream(), rest, Guarded([keepAlive](HttpSession& self, beast::error_code ec, std::size_t) {
                        if (ec) return self.Abort();
                        self.Sent(keepAlive);
                      }));
  }

  void Sent(bool keepAlive) {
    replyBody_ = std::string();  // a large body is not kept for the next reply
    // A stop that came while the reply was on its way ends the connection.
    if (keepAlive && !core_.stopping.load()) return ReadRequest();
    SetDeadline(kLingerTime);
    Self().CloseGracefully();
  }

  using Clock = std::chrono::steady_clock;

  void ArmTimer() {
    timerAt_ = deadline_;
    timer_.expires_at(timerAt_);  // a wait still pending ends as cancelled
    timer_.async_wait([this, weak = weak_from_this()](const beast::error_code& ec) {
      const std::shared_ptr<SessionBase> alive = weak.lock();
      if (ec || !alive) return;  // moved, or the session has ended
      try {
        OnTimer();
      } catch (...) {
        Fail(std::current_exception());
      }
    });
  }

  void OnTimer() {
    timerAt_ = Clock::time_point::max();
    if (Clock::now() >= deadline_) return Abort();
    if (deadline_ != Clock::time_point::max()) ArmTimer();
  }

  const std::string remote_;
  const bool fromTrustedProxy_;
  ConnectionTicket ticket_;
  BodyBytes bodyBytes_;
  const HttpMetrics& metrics_ = ServerMetrics();
  std::chrono::steady_clock::time_point dispatched_;
  std::optional<RequestParser> parser_;
  // The reply being written; the head's buffer is kept for the next reply.
  std::string replyHead_;
  std::string replyBody_;
  Request request_;
  ResponseWriter writer_;
  bool firstRequest_ = true;
  bool keepAlive_ = false;
  bool isHead_ = false;
  bool awaitingReply_ = false;  // an asynchronous handler owes this connection its reply
  bool failed_ = false;
  // The deadline in force and the one the timer waits for (max: none).
  asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type> timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerAt_ = Clock::time_point::max();
};

class PlainSession final : public HttpSession<PlainSession> {
 public:
  static constexpr bool kTLS = false;
  static std::string ClientSubject() { return {}; }

  PlainSession(ServerCore& core, Shard& shard, Peer peer, ConnectionTicket ticket, Socket socket)
      : HttpSession(core, shard, std::move(peer), std::move(ticket)), stream_(std::move(socket)) {}

  Socket& Stream() { return stream_; }
  void Start() {
    beast::error_code ec;
    stream_.non_blocking(true, ec);  // for WriteNow; asynchronous operations do not mind
    if (ec) return Abort();
    ReadRequest();
  }

  // Writes what the socket takes without waiting; 0 when it takes nothing or fails (the
  // asynchronous write that follows then meets the failure).
  std::size_t WriteNow(const std::array<asio::const_buffer, 2>& buffers) {
    beast::error_code ec;
    return stream_.write_some(buffers, ec);
  }

  void CloseGracefully() {
    beast::error_code ignored;
    stream_.shutdown(Socket::shutdown_send, ignored);
    Linger();
  }

 private:
  Socket stream_;
};

class TlsSession final : public HttpSession<TlsSession> {
 public:
  static constexpr bool kTLS = true;

  TlsSession(ServerCore& core, Shard& shard, Peer peer, ConnectionTicket ticket, Socket socket,
             std::shared_ptr<ssl::context> context)
      : HttpSession(core, shard, std::move(peer), std::move(ticket)),
        context_(std::move(context)),
        stream_(std::move(socket), *context_) {}

  beast::ssl_stream<Socket>& Stream() { return stream_; }
  // TLS records are written by the stream's own asynchronous writes only.
  std::size_t WriteNow(const std::array<asio::const_buffer, 2>&) { return 0; }

  void Start() {
    SetDeadline(core_.options.ReadTimeout);
    stream_.async_handshake(ssl::stream_base::server, Guarded([](TlsSession& self, beast::error_code ec) {
                              if (ec) return self.Abort();
                              self.clientSubject_ = VerifiedSubject(self.stream_.native_handle());
                              self.ReadRequest();
                            }));
  }

  const std::string& ClientSubject() const { return clientSubject_; }

  void CloseGracefully() {
    stream_.async_shutdown(Guarded([](HttpSession& self, beast::error_code) { self.Abort(); }));
  }

 private:
  // The subject of the client's certificate once verified; empty without mutual TLS.
  static std::string VerifiedSubject(SSL* ssl) {
    if (SSL_get_verify_result(ssl) != X509_V_OK) return {};
    std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl), X509_free);
    if (!cert) return {};
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253) < 0) return {};
    char* text = nullptr;
    const long size = BIO_get_mem_data(out.get(), &text);
    return size > 0 ? std::string(text, static_cast<std::size_t>(size)) : std::string();
  }

  std::shared_ptr<ssl::context> context_;  // outlives the stream that uses it
  beast::ssl_stream<Socket> stream_;
  std::string clientSubject_;
};

// Makes the session, registers it on its shard and starts it; drops the socket when the
// server is closing or the peer has gone already.
template <class Session, class... Extra>
void StartSession(ServerCore& core, Shard& shard, Socket socket, ConnectionTicket ticket, Extra&&... extra) {
  if (core.closed.load() || core.stopping.load()) return;
  beast::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;
  socket.set_option(tcp::no_delay(true), ec);
  const std::string remote = EndpointText(peer);
  try {
    auto session = std::make_shared<Session>(core, shard, Peer{remote, core.TrustsProxy(peer.address())},
                                             std::move(ticket), std::move(socket), std::forward<Extra>(extra)...);
    shard.Add(session);
    session->Start();
  } catch (const std::exception& e) {
    toolkit::log::Errf("http: %s: connection closed after a failure: %v", remote, std::string(e.what()));
  }
}

}  // namespace

void StartPlainSession(ServerCore& core, Shard& shard, Socket socket, ConnectionTicket ticket) {
  StartSession<PlainSession>(core, shard, std::move(socket), std::move(ticket));
}

void StartTlsSession(ServerCore& core, Shard& shard, Socket socket, ConnectionTicket ticket,
                     std::shared_ptr<asio::ssl::context> tls) {
  StartSession<TlsSession>(core, shard, std::move(socket), std::move(ticket), std::move(tls));
}

}  // namespace project::http::detail
