// How an Idempotency-Key header is read: the quoted form and the bare token, their limits and
// faults; the body digest; and keys in flight, each in its scope.
#include "app/idempotency_key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app {
namespace {

// Each value becomes a field of its own, so the case {"one", "two"} sends the header twice rather
// than one joined value.
project::http::Header With(const std::vector<std::string>& values) {
  project::http::Header headers;
  for (const std::string& value : values) headers.Add("Idempotency-Key", value);
  return headers;
}

TEST(IdempotencyKeyTest, AQuotedStringOrABareTokenOfOneTo255CharactersIsAKey) {
  struct Case {
    std::vector<std::string> values;
    const char* key;  // null: refused
  };
  // Declared before the cases because they keep longest.c_str(): the string must outlive them and
  // stay unchanged.
  const std::string longest(255, 'k');
  // The limit counts the characters between the quotes: 255 of them in quotes make 257 bytes and
  // pass, 256 fail in either form. In "ends in an escape\" the backslash takes the last quote, so
  // the string never closes.
  const Case cases[] = {
      {{"\"8e03978e-40d5-43e8-bc93-6894a57f9324\""}, "8e03978e-40d5-43e8-bc93-6894a57f9324"},
      {{"8e03978e-40d5-43e8-bc93-6894a57f9324"}, "8e03978e-40d5-43e8-bc93-6894a57f9324"},
      {{"\"with space and \\\"quotes\\\" and \\\\\""}, "with space and \"quotes\" and \\"},
      {{"  \"padded\"  "}, "padded"},
      {{"a"}, "a"},
      {{longest}, longest.c_str()},
      {{"\"" + longest + "\""}, longest.c_str()},
      {{std::string(256, 'k')}, nullptr},
      {{"\"" + std::string(256, 'k') + "\""}, nullptr},
      {{""}, nullptr},
      {{"\"\""}, nullptr},
      {{"two words"}, nullptr},
      {{"caf\xC3\xA9"}, nullptr},
      {{"\"caf\xC3\xA9\""}, nullptr},
      {{"\"unterminated"}, nullptr},
      {{"\"bad \\n escape\""}, nullptr},
      {{"\"ends in an escape\\\""}, nullptr},
      {{"\"a\"b\""}, nullptr},
      {{"tab\there"}, nullptr},
      {{"one", "two"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.front());
    const ParsedKey parsed = ParseIdempotencyKey(With(c.values));
    if (c.key != nullptr) {
      // Fatal, since the next line dereferences the optional.
      ASSERT_TRUE(parsed.key.has_value()) << parsed.fault;
      EXPECT_EQ(*parsed.key, c.key);
      EXPECT_TRUE(parsed.fault.empty());
    } else {
      EXPECT_FALSE(parsed.key.has_value());
      // rfind from position 0 matches only a prefix, so the rest of the fault's wording is free to
      // change.
      EXPECT_EQ(parsed.fault.rfind("Idempotency-Key must ", 0), 0U) << parsed.fault;
    }
  }
  // No header gives neither key nor fault, unlike the empty value above, which is refused with a
  // fault.
  const ParsedKey absent = ParseIdempotencyKey(project::http::Header());
  EXPECT_FALSE(absent.key.has_value());
  EXPECT_TRUE(absent.fault.empty());
}

TEST(IdempotencyKeyTest, TheBodyDigestIsSha256InHexadecimal) {
  // The expected texts also pin the form: 64 lower-case digits, even for an empty body.
  EXPECT_EQ(BodyDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(BodyDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(IdempotencyKeyTest, AKeyIsInFlightOnceInItsScopeUntilReleased) {
  KeysInFlight inFlight;
  const IdempotencyKey key{"", "k", "d"};
  // Differs from key in the scope alone, so the scope must be what lets its claim through.
  const IdempotencyKey otherScope{"CN=gateway-2", "k", "d"};
  EXPECT_TRUE(inFlight.Claim(key));
  EXPECT_FALSE(inFlight.Claim(key));
  EXPECT_TRUE(inFlight.Claim(otherScope)) << "another client's key of the same text";
  inFlight.Release(key);
  // Succeeds while the claim of otherScope is still held.
  EXPECT_TRUE(inFlight.Claim(key));
}

}  // namespace
}  // namespace app
