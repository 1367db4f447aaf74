/*
 * Pins the serialised form of JSON values byte for byte: compact and indented layout, escaping,
 * number text and gaps in arrays. Most tests build or parse a SuperValue and compare its whole
 * output, while the one for doubles calls AppendDouble directly. Any change to spacing, line ends
 * or escape style will show up here.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "project/json/super_value.h"
#include "project/json/writer.h"

namespace project::json {
namespace {

SuperValue MustParse(std::string_view in) {
  auto [v, err] = NewSVFromBuf(in);
  EXPECT_FALSE(err) << in << ": " << err.Message();
  return v;
}

TEST(WriteTest, ReplyObjectsAreExactBytes) {
  SuperValue reply = NewSVObject();
  reply.SetKeyValue("code", 0);
  EXPECT_EQ(reply.AsJSONBytes(true), "{\"code\":0}");
  EXPECT_EQ(reply.AsJSONBytes(true).size(), 10u);
  // Setting the same key again replaces the number, so the reply grows by two digits, from 10 to
  // 12 bytes, and not by a second member.
  reply.SetKeyValue("code", 503);
  EXPECT_EQ(reply.AsJSONBytes(true), "{\"code\":503}");
  EXPECT_EQ(reply.AsJSONBytes(true).size(), 12u);
  EXPECT_EQ(NewSVObject().AsJSONBytes(true), "{}");
}

TEST(WriteTest, BothFormsByteForByte) {
  SuperValue v = MustParse(R"({"n":1,"s":"名","o":{"a":[1,{"b":null}],"e":{},"l":[]},"d":2.5})");
  // The first flag turns non-ASCII characters into escapes, the second turns on indentation.
  // AsJSONBytes(true) is the escaped compact form, AsJSONBytes(false) the unescaped indented one.
  EXPECT_EQ(v.AsJSONBytesEx(true, false), R"({"n":1,"s":"\u540D","o":{"a":[1,{"b":null}],"e":{},"l":[]},"d":2.5})");
  EXPECT_EQ(v.AsJSONBytesEx(false, false), R"({"n":1,"s":"名","o":{"a":[1,{"b":null}],"e":{},"l":[]},"d":2.5})");
  const std::string pretty =
      "{\r\n"
      "  \"n\":1,\r\n"
      "  \"s\":\"名\",\r\n"
      "  \"o\":{\r\n"
      "    \"a\":[\r\n"
      "      1,\r\n"
      "      {\r\n"
      "        \"b\":null\r\n"
      "      }\r\n"
      "    ],\r\n"
      "    \"e\":{},\r\n"
      "    \"l\":[]\r\n"
      "  },\r\n"
      "  \"d\":2.5\r\n"
      "}";
  EXPECT_EQ(v.AsJSONBytes(false), pretty);
  EXPECT_EQ(v.AsJSONBytesEx(false, true), pretty);
  EXPECT_EQ(v.AsJSONStringEx(false, true), pretty);
  EXPECT_EQ(v.String(), pretty);
  // The first 30 bytes are 3 for the opening line, 10 for "n" and 17 for "s", line ends included.
  EXPECT_EQ(v.AsJSONBytesEx(true, true).substr(0, 30), "{\r\n  \"n\":1,\r\n  \"s\":\"\\u540D\",\r\n");
  // A value without a node writes nothing at all, not "null".
  EXPECT_EQ(SuperValue().AsJSONBytes(true), "");
  EXPECT_EQ(SuperValue().String(), "");
}

TEST(WriteTest, TextEscaping) {
  struct Case {
    std::string text;
    std::string escaped;    // escaping on
    std::string unescaped;  // escaping off
  };
  // Each byte that is not part of valid UTF-8 becomes its own U+FFFD, so the cut-off e4 b8 gives
  // two and the encoded surrogate ed a0 80 gives three. Explicit lengths keep the NUL byte in the
  // string, and the split literals stop the hex escape from swallowing the "b" that follows.
  const Case cases[] = {
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")", R"("\a\b\t\n\v\f\r")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {std::string("\x01\x1f\0", 3), std::string("\"\x01\x1f\0\"", 5), std::string("\"\x01\x1f\0\"", 5)},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"é中😀", R"("\u00E9\u4E2D\U0001F600")", "\"é中😀\""},
      {"a\xff"
       "b\xe4\xb8",
       R"("a\uFFFDb\uFFFD\uFFFD")",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\xed\xa0\x80", R"("\uFFFD\uFFFD\uFFFD")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SuperValue v = NewSVObject();
    // The text serves as both key and value, so both go through the escaping.
    v.SetKeyValue(c.text, c.text);
    EXPECT_EQ(v.AsJSONBytes(true), "{" + c.escaped + ":" + c.escaped + "}") << c.escaped;
    EXPECT_EQ(v.AsJSONBytesEx(false, false), "{" + c.unescaped + ":" + c.unescaped + "}") << c.escaped;
  }
}

TEST(WriteTest, DoublesAreShortestAndNeverInExponentForm) {
  struct Case {
    double d;
    std::string_view text;
  };
  const Case cases[] = {
      {1e21, "1000000000000000000000"},
      {0.1, "0.1"},
      {-2.0, "-2"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-7, "0.0000001"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendDouble(out, c.d);
    EXPECT_EQ(out, c.text);
  }
  std::string big;
  AppendDouble(big, std::numeric_limits<double>::max());
  // The largest double is about 1.797e308, which takes 309 digits when written out in full.
  EXPECT_EQ(big.size(), 309u);
  EXPECT_EQ(big.substr(0, 5), "17976");
}

TEST(WriteTest, AbsentArrayElementsAreNull) {
  SuperValue v = MustParse("[1]");
  // Setting index 3 in a one-element array leaves 1 and 2 absent. They are written as null, yet a
  // lookup finds no value there.
  v.SetKeyValue("3", "x");
  EXPECT_EQ(v.AsJSONBytes(true), R"([1,null,null,"x"])");
  EXPECT_FALSE(v.ValueByIndex(1));
}

}  // namespace
}  // namespace project::json
