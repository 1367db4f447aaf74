/*
 * Owns a pending reply and hands it back to its shard once: as sent by Send, as not sent when
 * destroyed or assigned over.
 */
#include "project/http/reply_later.h"

#include "project/http/server/core.h"

namespace project::http {

ReplyLater detail::MakeReplyLater(std::unique_ptr<PendingReply> pending) noexcept {
  return ReplyLater(pending.release());
}

ReplyLater::ReplyLater(ReplyLater&& other) noexcept : pending_(other.pending_.exchange(nullptr)) {}

ReplyLater& ReplyLater::operator=(ReplyLater&& other) noexcept {
  if (this != &other) {
    Finish(false);
    pending_.store(other.pending_.exchange(nullptr));
  }
  return *this;
}

ReplyLater::~ReplyLater() { Finish(false); }

void ReplyLater::Send() noexcept { Finish(true); }

void ReplyLater::Finish(bool sent) noexcept {
  // The exchange leaves null behind, so a later Send or the destructor finds nothing to do.
  std::unique_ptr<detail::PendingReply> pending(pending_.exchange(nullptr));
  if (!pending) return;
  pending->sent = sent;
  // Fetched first because pending is given away in the call.
  detail::Shard& shard = pending->shard;
  shard.HandBack(std::move(pending));
}

}  // namespace project::http
