// ReplyLater: the reply an asynchronous handler owes its connection (ServeMux::HandleAsync).
//
// The handler writes its reply into its ResponseWriter, there and then or later from any
// thread, and calls Send, which hands the reply back to the connection's I/O thread; it goes
// out once the handler has returned, and the connection then goes on with its next request.
// The handler's ResponseWriter and Request stay valid until Send, or until the ReplyLater is
// destroyed; from Send on, neither may be touched. Send acts once: later calls, and calls on
// a moved-from object, do nothing.
// A ReplyLater destroyed without Send (a handler that gave up), or assigned over, logs
// "http: <peer>: connection closed: the handler dropped its reply" and closes that connection
// only. A handler that throws loses its connection as a plain handler does, whatever becomes
// of its ReplyLater (Send then sends nothing, and dropping it logs nothing more).
// A pending ReplyLater keeps the server's Serve from returning, and Shutdown waits for it as
// for a running handler. After Close, Send is harmless: the connection is gone, nothing is
// sent.
// Errors: none; Send and the destructor never throw.
// Thread safety: Send may be called from any thread, also from two at once on one object
// (one of them sends); moving or destroying an object must not overlap another call on it.
#pragma once

#include <atomic>
#include <memory>

namespace project::http {

class ReplyLater;

namespace detail {
struct PendingReply;
ReplyLater MakeReplyLater(std::unique_ptr<PendingReply> pending) noexcept;
}  // namespace detail

class ReplyLater {
 public:
  ReplyLater(ReplyLater&& other) noexcept;
  ReplyLater& operator=(ReplyLater&& other) noexcept;
  ReplyLater(const ReplyLater&) = delete;
  ReplyLater& operator=(const ReplyLater&) = delete;
  ~ReplyLater();

  void Send() noexcept;

 private:
  friend ReplyLater detail::MakeReplyLater(std::unique_ptr<detail::PendingReply> pending) noexcept;
  explicit ReplyLater(detail::PendingReply* pending) noexcept : pending_(pending) {}
  // Hands the reply back, sent or dropped, unless that was done already.
  void Finish(bool sent) noexcept;

  std::atomic<detail::PendingReply*> pending_;
};

}  // namespace project::http
