/*
 * Feeds JSON texts to NewSVFromBuf and compares what comes back, again as text. Outcome folds the
 * two results, value and error, into one string, so accepted and faulty inputs can be run from
 * tables of the same shape, and a wrong acceptance or refusal shows up as a plain mismatch. Tests
 * that need the value itself, for bare numbers and date-times, call the parser directly and go
 * through its accessors. The date-time tests share a fixture that fixes the time zone, since their
 * expected texts depend on it.
 */
#include <gtest/gtest.h>

#include <string>

#include "project/json/parser.h"
#include "project/json/super_value.h"
#include "support/zone_guard.h"

namespace project::json {
namespace {

// The compact, escaped form of a parsed document, or the parse error's text.
std::string Outcome(std::string_view input) {
  auto [v, err] = NewSVFromBuf(input);
  return err ? err.Message() : v.AsJSONBytes(true);
}

TEST(ParseTest, AcceptedFormsReadBackInCompactForm) {
  struct Case {
    std::string_view in;
    std::string_view compact;
  };
  // A "." decides how a number is read: 2.5E+3 is a double and gives 2500, while 1e5 has none,
  // counts as a malformed integer and gives 0. The integer range ends at 9223372036854775807, so
  // one more also reads 0. The pair D83D DE00 gives 10000 + (3D shifted left by 10) + 200 = 1F600
  // in hex, and a lone half becomes FFFD. The expected text with the zero character needs its
  // explicit length of 5, or it would end at that character.
  const Case cases[] = {
      {"{}", "{}"},
      {" \t\r\n{ \"a\" : 1 , \"b\" :[ ] }\r\n ", R"({"a":1,"b":[]})"},
      {R"({"code":0})", R"({"code":0})"},
      {"[true,false,null]", "[true,false,null]"},
      {R"("text")", R"("text")"},
      {"null", "null"},
      {R"({"a":{"b":[1,[2,{"c":"d"}]]}})", R"({"a":{"b":[1,[2,{"c":"d"}]]}})"},
      // Integers: optional "-" and digits; anything else in the number reads 0 without error.
      {"[-12,007,1e5,1E5,1-2,9223372036854775807,-9223372036854775808]",
       "[-12,7,0,0,0,9223372036854775807,-9223372036854775808]"},
      {"[9223372036854775808,-]", "[0,0]"},
      // Doubles: shortest, never in exponent form; unreadable ones give 0.
      {"[1.5,-0.25,12.0,1.0e21,1.5e-7,1.2.3,1.5e999]", "[1.5,-0.25,12,1000000000000000000000,0.00000015,0,0]"},
      {"[0.1,2.5E+3]", "[0.1,2500]"},
      // Escapes decode to one code point each; a surrogate pair to the one it encodes.
      {R"(["a\nb","\"\\\/\b\f\r\t","\u00e9\u00E9","\uD83D\uDE00","\uD800x","\uDC00"])",
       R"(["a\nb","\"\\/\b\f\r\t","\u00E9\u00E9","\U0001F600","\uFFFDx","\uFFFD"])"},
      {"[\"\\u0000\"]", std::string_view("[\"\0\"]", 5)},
      // Duplicate names stay, in order.
      {R"({"a":1,"A":2,"a":3})", R"({"a":1,"A":2,"a":3})"},
      // Raw UTF-8 in texts is kept.
      {"{\"名\":\"值\"}", R"({"\u540D":"\u503C"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.in), c.compact) << c.in;
}

TEST(ParseTest, FaultsNameThePointAndTheFault) {
  struct Case {
    std::string_view in;
    std::string_view error;
  };
  // The message quotes the input from the point of the fault to its end, then says what was wrong.
  // Blanks before that point are skipped, so "[1 2]" quotes "2]". An unterminated text is quoted
  // from its opening quote, a bad escape from its backslash. When the input simply runs out the
  // quote is empty, and a wholly empty document is reported as a missing "}".
  const Case cases[] = {
      {"", "解析在数据处发生错误：缺少对象的结束返回符}"},
      {" \r\n\t", "解析在数据处发生错误：缺少对象的结束返回符}"},
      {R"({"a":1} x)", "解析在数据x处发生错误：未知的错误"},
      {R"({"a":1}{})", "解析在数据{}处发生错误：未知的错误"},
      {"tru", "解析在数据tru处发生错误：无效的Json"},
      {"[nul]", "解析在数据nul]处发生错误：无效的Json"},
      {"{\"a\":falsey}", "解析在数据falsey}处发生错误：无效的Json"},
      {"?", "解析在数据?处发生错误：无效的Json格式"},
      {"[1,]", "解析在数据]处发生错误：无效的Json格式"},
      {"{\"a\":+1}", "解析在数据+1}处发生错误：无效的Json格式"},
      {"{\"a\":1", "解析在数据处发生错误：缺少对象的结束返回符}"},
      {"{", "解析在数据处发生错误：缺少对象的结束返回符}"},
      {"[1", "解析在数据处发生错误：缺少数组结构的结束返回符]"},
      {"[1,", "解析在数据处发生错误：缺少数组结构的结束返回符]"},
      {"{a:1}", "解析在数据a:1}处发生错误：缺少键值开始的\""},
      {"{\"a\":1,}", "解析在数据}处发生错误：缺少键值开始的\""},
      {"{\"ab", "解析在数据\"ab处发生错误：缺少键值结束的\""},
      {"[\"ab", "解析在数据\"ab处发生错误：缺少字符串结束\""},
      {"{\"a\" 1}", "解析在数据1}处发生错误：缺少键值分隔符："},
      {"{\"a\"", "解析在数据处发生错误：缺少键值分隔符："},
      {"[1 2]", "解析在数据2]处发生错误：缺少值分隔符,"},
      {"{\"a\":1 \"b\":2}", "解析在数据\"b\":2}处发生错误：缺少值分隔符,"},
      {R"(["a\x"])", R"(解析在数据\x"]处发生错误：未知的错误)"},
      {R"(["\u12G4"])", R"(解析在数据\u12G4"]处发生错误：未知的错误)"},
      {"[\"a\tb\"]", "解析在数据\tb\"]处发生错误：未知的错误"},
      {"[\"a\\", "解析在数据\\处发生错误：未知的错误"},
  };
  for (const Case& c : cases) EXPECT_EQ(Outcome(c.in), c.error) << c.in;
}

TEST(ParseTest, FaultQuotesAtMost32BytesWithoutCuttingACharacter) {
  // "{}" is a complete document, so the fault lies at the first byte after the blank and the quote
  // starts with the tail: 32 of its 40 bytes are kept.
  std::string tail(40, 'x');
  EXPECT_EQ(Outcome("{} " + tail), "解析在数据" + tail.substr(0, 32) + "处发生错误：未知的错误");
  // 31 ASCII bytes then a three-byte character: the character does not fit and is left out.
  std::string mixed = std::string(31, 'y') + "值" + "zz";
  // 31 + 3 = 34 bytes would pass the limit of 32, so the quote ends after 31; the "zz" behind the
  // character is not used to fill the gap.
  EXPECT_EQ(Outcome("{} " + mixed), "解析在数据" + std::string(31, 'y') + "处发生错误：未知的错误");
}

TEST(ParseTest, NestingBeyondTheLimitIsAFaultNotACrash) {
  // Exactly kMaxDepth levels must still be accepted. The first two characters are enough to tell
  // the value from an error text.
  std::string deep(kMaxDepth, '[');
  deep += std::string(kMaxDepth, ']');
  EXPECT_EQ(Outcome(deep).substr(0, 2), "[[");
  std::string tooDeep(100000, '[');
  // The quote is full of brackets, so parsing stopped at the depth limit; had it run to the end,
  // the quote would be empty and the fault a missing "]".
  EXPECT_EQ(Outcome(tooDeep), "解析在数据" + std::string(32, '[') + "处发生错误：未知的错误");
}

TEST(ParseTest, BareNumberYieldsNoValue) {
  for (std::string_view in : {"12", " -3.5 ", "1e5"}) {
    auto [v, err] = NewSVFromBuf(in);
    EXPECT_FALSE(v) << in;
    // The whole input is quoted as given, including the blanks around -3.5.
    EXPECT_EQ(err.Message(), "JSON解析异常, 数据:" + std::string(in));
  }
  // Any other scalar is a value of its own.
  auto [text, err] = NewSVFromBuf(R"("12")");
  ASSERT_FALSE(err);
  EXPECT_EQ(text.String(), "12");
}

// Date-times print in local time; pin the zone so the texts are known.
class DateTimeTest : public ::testing::Test {
 private:
  test::ZoneGuard zone_{"UTC0"};
};

TEST_F(DateTimeTest, DateTextsReadAsDateTimes) {
  struct Case {
    std::string_view member;  // the text as written in the document
    std::string_view text;    // String() of it
    std::string_view compact;
    std::int64_t nanos;  // IntByPath
  };
  // The digit count, leading zeros included, sets the unit: nine digits are seconds, so 999999999
  // becomes 999999999000 ms, while the ten digits of 0000000001 are one millisecond. Parts of a
  // second are dropped, which turns 1700000000123 into 1700000000000 and that one millisecond into
  // 0. A sign, a zone offset, a leading blank, no digits or a number too large leave the member a
  // text, and its 7 is the default passed to IntByPath.
  const Case cases[] = {
      {R"x("/Date(1700000000123)/")x", "2023-11-14 22:13:20", R"x("/Date(1700000000000)/")x", 1700000000000000000},
      {R"x("\/Date(1700000000000)\/")x", "2023-11-14 22:13:20", R"x("/Date(1700000000000)/")x", 1700000000000000000},
      {R"x("Date(1700000000000)")x", "2023-11-14 22:13:20", R"x("/Date(1700000000000)/")x", 1700000000000000000},
      {R"x("/Date(999999999)/")x", "2001-09-09 01:46:39", R"x("/Date(999999999000)/")x", 999999999000000000},
      {R"x("/Date(0000000001)/")x", "1970-01-01 00:00:00", R"x("/Date(0)/")x", 0},
      // Not date-times: stay texts.
      {R"x("/Date()/")x", "/Date()/", R"x("/Date()/")x", 7},
      {R"x("/Date(-5)/")x", "/Date(-5)/", R"x("/Date(-5)/")x", 7},
      {R"x("/Date(1700000000000+0800)/")x", "/Date(1700000000000+0800)/", R"x("/Date(1700000000000+0800)/")x", 7},
      {R"x(" /Date(1)/")x", " /Date(1)/", R"x(" /Date(1)/")x", 7},
      {R"x("/Date(99999999999999999999)/")x", "/Date(99999999999999999999)/", R"x("/Date(99999999999999999999)/")x", 7},
  };
  for (const Case& c : cases) {
    // The member is pasted in as written, so the parser decodes "\/" first and both spellings of
    // the slash end up as the same date-time.
    auto [v, err] = NewSVFromBuf("{\"t\":" + std::string(c.member) + "}");
    ASSERT_FALSE(err) << c.member;
    EXPECT_EQ(v.StringByName("t", "-"), c.text) << c.member;
    EXPECT_EQ(v.StringByPath("t", "-"), c.text) << c.member;
    EXPECT_EQ(v.AsJSONBytes(true), "{\"t\":" + std::string(c.compact) + "}") << c.member;
    EXPECT_EQ(v.IntByPath("t", 7), c.nanos) << c.member;
  }
}

TEST_F(DateTimeTest, PathTextOfAContainerShowsDateTimesAsLocalText) {
  auto [v, err] = NewSVFromBuf(R"({"o":{"t":"/Date(1700000000000)/","q":"a\"b"}})");
  ASSERT_FALSE(err);
  // The text by path is meant for reading: local time, and the inner quote left unescaped. The
  // text by name keeps the JSON form, with the milliseconds and the escape, so only that one can
  // be parsed again.
  EXPECT_EQ(v.StringByPath("o", ""), "{\r\n  \"t\":\"2023-11-14 22:13:20\",\r\n  \"q\":\"a\"b\"\r\n}");
  EXPECT_EQ(v.StringByName("o", ""), "{\r\n  \"t\":\"/Date(1700000000000)/\",\r\n  \"q\":\"a\\\"b\"\r\n}");
}

}  // namespace
}  // namespace project::json
