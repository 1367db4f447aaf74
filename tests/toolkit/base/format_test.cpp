/*
 * Checks Sprintf and Quote against exact texts, with one table row per format string. The
 * arguments travel as Any values, so a verb meets its argument's type only at run time; a wrong
 * type, a missing argument or a surplus one shows as a marker inside the result.
 */
#include "toolkit/base/format.h"

#include <gtest/gtest.h>

namespace toolkit::base {
namespace {

struct FormatCase {
  const char* format;
  std::vector<Any> args;
  const char* want;
};

class FormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTest, Formats) {
  const FormatCase& c = GetParam();
  // The span only views the row's vector, which outlives the call.
  EXPECT_EQ(Sprintf(c.format, std::span<const Any>(c.args)), c.want) << c.format;
}

// The width in "%04d" counts the sign, so -7 gives "-007". The precision in "%.4d" is a minimum of
// digits: 12 becomes "0012" and 12345 stays whole. For %s the precision counts characters, not
// bytes: "%.2s" keeps two Chinese characters, six bytes in UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Verbs, FormatTest,
    ::testing::Values(
        FormatCase{"plain", {}, "plain"}, FormatCase{"%s and %s", {Any("a"), Any(std::string("b"))}, "a and b"},
        FormatCase{"%d|%d|%d", {Any(-5), Any(static_cast<std::int64_t>(1) << 40), Any(7u)}, "-5|1099511627776|7"},
        FormatCase{"%02d:%02d", {Any(3), Any(45)}, "03:45"}, FormatCase{"%04d", {Any(-7)}, "-007"},
        FormatCase{"%.4d", {Any(12)}, "0012"}, FormatCase{"%.4d", {Any(12345)}, "12345"},
        FormatCase{"%5d|%-5d|", {Any(42), Any(42)}, "   42|42   |"}, FormatCase{"%f", {Any(1.5f)}, "1.500000"},
        FormatCase{"%.2f", {Any(2.345)}, "2.35"},
        FormatCase{"%X|%x|%.2X", {Any(255), Any(255), Any(static_cast<unsigned char>(10))}, "FF|ff|0A"},
        FormatCase{"%X", {Any("hi")}, "6869"},
        FormatCase{"%v %v %v %v", {Any("t"), Any(12), Any(true), Any(0.1)}, "t 12 true 0.1"},
        FormatCase{"%v", {Any(1e21)}, "1e+21"}, FormatCase{"%v", {Any(Error("boom"))}, "boom"},
        FormatCase{"%v", {Any()}, "<nil>"}, FormatCase{"%q", {Any("a\"b\\c\n\x01")}, "\"a\\\"b\\\\c\\n\\x01\""},
        FormatCase{"%q", {Any("中文")}, "\"中文\""}, FormatCase{"%q", {Any("\xff")}, "\"\\xff\""},
        FormatCase{"100%%", {}, "100%"}, FormatCase{"%d", {}, "%!d(MISSING)"},
        FormatCase{"%d", {Any("x")}, "%!d(string=x)"}, FormatCase{"%z", {Any(1)}, "%!z(int32=1)"},
        FormatCase{"a", {Any(1)}, "a%!(EXTRA int32=1)"},
        FormatCase{"%.2s|%5s|%-3s|", {Any("中文字"), Any("ab"), Any("x")}, "中文|   ab|x  |"},
        FormatCase{"end%", {}, "end%!(NOVERB)"}));

TEST(QuoteTest, EscapesControlsAndKeepsPrintableUnicode) {
  EXPECT_EQ(Quote("\a\b\f\r\t\v"), "\"\\a\\b\\f\\r\\t\\v\"");
  EXPECT_EQ(Quote("log\\x.log"), "\"log\\\\x.log\"");
  // C2 85 is valid UTF-8 for the control character U+0085, so it is escaped as one code point; the
  // lone byte FF in the %q rows is not valid and is escaped as a byte.
  EXPECT_EQ(Quote("\xc2\x85"), "\"\\u0085\"");
}

}  // namespace
}  // namespace toolkit::base
