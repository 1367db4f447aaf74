// Requests with an Idempotency-Key whose reply is their own, for tests that resend them.
//
// MakeKeyedRequest(marker, unparsed) stores kKeyedReadings rows whose fval1 is marker, and
// has unparsed more groups without ":", so that its reply is {"code":0} or
// {"code":0,"failed":<unparsed>}; its key is "key-<marker>", sent quoted (KeyedHeaders).
// Thread safety: plain values and functions.
#pragma once

#include <string>

#include "support/http_client.h"

namespace e2e {

inline constexpr int kKeyedReadings = 2;

struct KeyedRequest {
  std::string marker;
  std::string key;
  std::string body;
  std::string reply;
};

KeyedRequest MakeKeyedRequest(const std::string& marker, int unparsed);

// Content-Type and the request's Idempotency-Key.
test::HeaderList KeyedHeaders(const KeyedRequest& request);

}  // namespace e2e
