// BearerTokenMatches: whether a request carries "Authorization: Bearer <token>".
//
// The scheme name is matched without regard to letter case; the token is compared in
// constant time (digests of both compared with CRYPTO_memcmp), so the reply time tells
// nothing about how much of a guess was right, its length included.
// Errors: none. Thread safety: a pure function.
#pragma once

#include <string_view>

#include "project/http/header.h"

namespace project::http {

bool BearerTokenMatches(const Header& headers, std::string_view token);

}  // namespace project::http
