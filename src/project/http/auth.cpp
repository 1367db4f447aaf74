/*
 * Compares a request's bearer token with the expected one by hashing both, since CRYPTO_memcmp
 * needs two buffers of equal length and SHA-256 digests have that whatever the tokens' lengths.
 */
#include "project/http/auth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <boost/beast/core/string.hpp>

namespace project::http {
namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> Digest(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

}  // namespace

bool BearerTokenMatches(const Header& headers, std::string_view token) {
  constexpr std::string_view kScheme = "bearer ";
  const std::string value = headers.Get("Authorization");
  std::string_view given = value;
  // substr stops at the end of a shorter value, so a missing header, read as "", fails here and
  // remove_prefix below cannot run past the end.
  if (!boost::beast::iequals(given.substr(0, kScheme.size()), kScheme)) return false;
  given.remove_prefix(kScheme.size());
  while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
  while (!given.empty() && given.back() == ' ') given.remove_suffix(1);
  const auto want = Digest(token);
  const auto got = Digest(given);
  return CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

}  // namespace project::http
