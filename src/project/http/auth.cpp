#include "project/http/auth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>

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
  if (given.size() < kScheme.size() || !std::equal(kScheme.begin(), kScheme.end(), given.begin(), [](char a, char b) {
        return a == std::tolower(static_cast<unsigned char>(b));
      })) {
    return false;
  }
  given.remove_prefix(kScheme.size());
  while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
  while (!given.empty() && given.back() == ' ') given.remove_suffix(1);
  const auto want = Digest(token);
  const auto got = Digest(given);
  return CRYPTO_memcmp(want.data(), got.data(), want.size()) == 0;
}

}  // namespace project::http
