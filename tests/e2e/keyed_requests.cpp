/*
 * Builds requests together with the exact reply each should get, so that a caller can compare
 * bodies as plain strings.
 */
#include "e2e/keyed_requests.h"

#include "e2e/ingest_service.h"

namespace e2e {

KeyedRequest MakeKeyedRequest(const std::string& marker, int unparsed) {
  std::string data;
  for (int r = 1; r <= kKeyedReadings; ++r) data += std::to_string(r) + ":a\nt:" + marker + "\nh:1\n";
  // With unparsed = 1 this adds the group "f1:a", "no value", "h:1", and the expected reply
  // becomes {"code":0,"failed":1}.
  for (int r = 1; r <= unparsed; ++r) data += "f" + std::to_string(r) + ":a\nno value\nh:1\n";
  return {marker, "key-" + marker, DataBody(data),
          unparsed == 0 ? R"({"code":0})" : R"({"code":0,"failed":)" + std::to_string(unparsed) + "}"};
}

test::HeaderList KeyedHeaders(const KeyedRequest& request) {
  return {{"Content-Type", "application/json"}, {"Idempotency-Key", "\"" + request.key + "\""}};
}

}  // namespace e2e
