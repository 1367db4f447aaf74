// The Idempotency-Key of an ingestion request: how it is read from the request, the digest of
// the body it is bound to, and the keys whose first request is still being stored.
//
// ParseIdempotencyKey accepts the header as a Structured Field string ("8e03978e-...", with
// \" and \\ escapes) or as a bare token of visible ASCII, for devices that cannot quote; the
// key is 1 to 255 characters. A key is scoped by the client's identity when the service knows
// one (the subject of its mutual-TLS certificate), so that two such clients never collide;
// without one every client shares the empty scope.
// Errors: ParseIdempotencyKey gives the reason a header cannot be a key ("Idempotency-Key
// must be ...").
// Thread safety: KeysInFlight may be used from any thread; the rest are plain functions.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "project/http/header.h"
#include "toolkit/base/mutex.h"

namespace app {

inline constexpr std::string_view kIdempotencyKeyHeader = "Idempotency-Key";
inline constexpr std::size_t kMaxIdempotencyKeyLength = 255;

struct IdempotencyKey {
  std::string scope;       // the client's identity; empty when the service knows none
  std::string key;         // as the client chose it, unquoted
  std::string bodyDigest;  // SHA-256 of the body as received (after gzip decoding), hexadecimal
};

struct ParsedKey {
  std::optional<std::string> key;  // none when the request has no such header
  std::string fault;               // why the header is not a key; empty when it is, or is absent
};
ParsedKey ParseIdempotencyKey(const project::http::Header& headers);

// 64 lowercase hexadecimal digits.
std::string BodyDigest(std::string_view body);

// The keys of this instance whose first request has not been answered yet: a second request
// with one of them is answered 409 instead of being stored beside the first.
class KeysInFlight {
 public:
  // False when the key is in flight already.
  bool Claim(const IdempotencyKey& key) EXCLUDES(lock_);
  void Release(const IdempotencyKey& key) EXCLUDES(lock_);

 private:
  toolkit::base::Mutex lock_;
  std::set<std::pair<std::string, std::string>> claimed_ GUARDED_BY(lock_);  // scope, key
};

}  // namespace app
