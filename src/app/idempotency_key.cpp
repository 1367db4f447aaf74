/*
 * Turns a request's header into a key or a fault, hashes its body, and tracks which keys are
 * taken. Parsing picks the quoted or bare form by the first character after trimming and checks
 * the length last, on the unescaped text. A successful Claim holds its key until Release; both
 * lock one set, so two threads cannot both claim the same key.
 */
#include "app/idempotency_key.h"

#include <openssl/evp.h>

#include <array>

#include "toolkit/base/text.h"

namespace app {

namespace {

constexpr std::string_view kShapeFault =
    "Idempotency-Key must be a quoted string or a token of visible ASCII characters";

bool Visible(char c) { return c >= 0x21 && c <= 0x7E; }

// RFC 8941's sf-string: printable ASCII between quotes, with \" and \\ the only escapes.
std::optional<std::string> UnquoteString(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    char c = value[i];
    if (c == '\\') {
      // For the four characters "a\" the backslash is at i = 2, and 2 + 2 reaches the size.
      if (i + 2 >= value.size()) return std::nullopt;  // the escape would take the closing quote
      c = value[++i];
      if (c != '"' && c != '\\') return std::nullopt;
    } else if (c == '"' || c < 0x20 || c > 0x7E) {
      return std::nullopt;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

ParsedKey ParseIdempotencyKey(const project::http::Header& headers) {
  const std::vector<std::string>& values = headers.Values(kIdempotencyKeyHeader);
  if (values.empty()) return {};
  if (values.size() > 1) return {std::nullopt, "Idempotency-Key must be sent once"};
  const std::string_view value = toolkit::base::Trim(values.front());
  std::optional<std::string> key;
  if (!value.empty() && value.front() == '"') {
    key = UnquoteString(value);
  } else {
    // An empty value passes this loop and is refused by the length check below instead.
    bool visible = true;
    for (const char c : value) visible = visible && Visible(c);
    if (visible) key = std::string(value);
  }
  if (!key) return {std::nullopt, std::string(kShapeFault)};
  if (key->empty() || key->size() > kMaxIdempotencyKeyLength) {
    return {std::nullopt, "Idempotency-Key must be 1 to 255 characters"};
  }
  return {std::move(key), {}};
}

std::string BodyDigest(std::string_view body) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(body.data(), body.size(), digest.data(), &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  // High half first: byte 0x3A becomes "3a".
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

bool KeysInFlight::Claim(const IdempotencyKey& key) {
  toolkit::base::MutexLock guard(lock_);
  // The digest is left out, so a key in flight conflicts even when the bodies differ.
  return claimed_.emplace(key.scope, key.key).second;
}

void KeysInFlight::Release(const IdempotencyKey& key) {
  toolkit::base::MutexLock guard(lock_);
  // Only for the request whose Claim succeeded: a refused one would free the other's key.
  claimed_.erase({key.scope, key.key});
}

}  // namespace app
