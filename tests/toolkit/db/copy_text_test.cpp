#include "toolkit/db/drivers/copy_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "toolkit/db/sql.h"

namespace toolkit::db::drivers {
namespace {

using toolkit::base::Any;
using toolkit::base::Bytes;

// What COPY's text format would read otherwise than it was meant: the escapes, NULL against
// an empty or a "\N" text, and every kind of value.
TEST(CopyTextTest, EveryValueReadsBackAsItWas) {
  struct Case {
    const char* name;
    std::vector<Any> values;
    std::size_t columns;
    std::string lines;
  };
  const Case cases[] = {
      {"tab, line feed, carriage return, backslash",
       {Any("a\tb"), Any("c\nd\re"), Any("back\\slash\\")},
       3,
       "a\\tb\tc\\nd\\re\tback\\\\slash\\\\\n"},
      {"NULL, an empty text, the texts \\N and \\.",
       {Any(), Any(""), Any("\\N"), Any("\\.")},
       2,
       "\\N\t\n\\\\N\t\\\\.\n"},
      {"numbers, bool, UTF-8", {Any(-42), Any(2.5), Any(true), Any(false), Any("温度")}, 5, "-42\t2.5\t1\t0\t温度\n"},
      {"bytes in bytea's hex form", {Any(Bytes{0x00, 0xff, 0x5c}), Any(Bytes{})}, 2, "\\\\x00ff5c\t\\\\x\n"},
      {"rows", {Any(1), Any("x"), Any(2), Any("y")}, 2, "1\tx\n2\ty\n"},
  };
  for (const Case& c : cases) {
    std::string out = "kept";
    EXPECT_FALSE(AppendCopyRows(out, c.values, c.columns)) << c.name;
    EXPECT_EQ(out, "kept" + c.lines) << c.name;
  }
}

TEST(CopyTextTest, ARefusedValueAppendsNothing) {
  const std::vector<Any> nul = {Any(1), Any(std::string("a\0b", 3))};
  const std::vector<Any> tooLarge = {Any(std::numeric_limits<std::uint64_t>::max()), Any("x")};
  for (const auto& [values, message] :
       {std::pair(nul, "argument 2: text with a NUL byte"), std::pair(tooLarge, "argument 1: unsigned value")}) {
    std::string out = "kept";
    const Error err = AppendCopyRows(out, values, 2);
    EXPECT_EQ(err.Code(), ErrCodeData) << err.Message();
    EXPECT_NE(err.Message().find(message), std::string::npos) << err.Message();
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace toolkit::db::drivers
