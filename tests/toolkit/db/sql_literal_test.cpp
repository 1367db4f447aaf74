/*
 * Checks how values become SQL text: whole literals chosen by the kind an Any holds, string
 * contents by escaping, and byte buffers as hex digits. The first two tests walk tables of cases,
 * and the third spells out its calls. No database or shared state is involved, so the order of the
 * tests does not matter.
 */
#include "toolkit/db/sql_literal.h"

#include <gtest/gtest.h>

#include <chrono>

namespace toolkit::db {
namespace {

using toolkit::base::Any;
using toolkit::base::Bytes;
using toolkit::base::DateTime;

TEST(ToSQLValTest, RendersByExactKind) {
  // 2024-03-05 06:07:08 UTC, shown in a zone 8 hours east and one 5 hours west.
  const auto instant = std::chrono::system_clock::from_time_t(1709618828);
  struct Case {
    const char* what;
    Any value;
    const char* sql;
  };
  // Width and signedness decide the quoting: int8, int64 and the platform int come out bare, the
  // other integers listed in quotes. A DateTime carries its offset in seconds, so 8 * 3600 moves
  // 06:07:08 to 14:07:08.
  const Case cases[] = {
      {"empty", Any(), "NULL"},
      {"text", Any("O'Brien"), "'O''Brien'"},
      {"int8", Any(static_cast<std::int8_t>(7)), "7"},
      {"int16", Any(static_cast<std::int16_t>(7)), "'7'"},
      {"int32", Any(static_cast<std::int32_t>(-7)), "'-7'"},
      {"int64", Any(static_cast<std::int64_t>(7)), "7"},
      {"platform int", Any(toolkit::base::PlatformInt{7}), "7"},
      {"uint8", Any(static_cast<std::uint8_t>(7)), "'7'"},
      {"uint64", Any(static_cast<std::uint64_t>(18446744073709551615ull)), "'18446744073709551615'"},
      {"platform uint", Any(toolkit::base::PlatformUint{7}), "'7'"},
      {"float32", Any(1.5f), "1.500000"},
      {"float64", Any(-0.25), "-0.250000"},
      {"true", Any(true), "1"},
      {"false", Any(false), "0"},
      {"bytes", Any(Bytes{0x0A, 0xFF}), "0x0AFF"},
      {"no bytes", Any(Bytes{}), "0x"},
      {"date-time east", Any(DateTime{instant, 8 * 3600}), "'2024-03-05 14:07:08'"},
      {"date-time west", Any(DateTime{instant, -5 * 3600}), "'2024-03-05 01:07:08'"},
      {"list, not escaped", Any(toolkit::base::AnyList{Any("a'b"), Any(1)}), "'[a'b 1]'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToSQLVal(c.value), c.sql) << c.what;
}

TEST(EscapeSQLStrTest, DoublesQuotesAndBackslashesAndReplacesInvalidBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The literal after \xFF is split because a hex escape would otherwise take in the "b". The last
  // case passes its length, 8, since a plain C string would end at the NUL.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"O'Brien", "O''Brien"},
      {"C:\\dir\\", "C:\\\\dir\\\\"},
      {"''", "''''"},
      {"温度'", "温度''"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE6\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a cut sequence: each byte on its own
      {std::string("nul\0tab\t", 8), std::string("nul\0tab\t", 8)},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeSQLStr(c.in), c.out) << c.in;
}

// A limit of 0 means the whole buffer, and one beyond its size, such as 9 for 3 bytes, is
// harmless. The separator follows each byte written, including the last.
TEST(BufToHexStrTest, LimitsAndSeparates) {
  const Bytes buf{0x00, 0x1F, 0xAB};
  EXPECT_EQ(BufToHexStr(buf, 0, ""), "001FAB");
  EXPECT_EQ(BufToHexStr(buf, 2, " "), "00 1F ");
  EXPECT_EQ(BufToHexStr(buf, 9, "-"), "00-1F-AB-");
  EXPECT_EQ(BufToHexStr(Bytes{}, 0, ","), "");
}

}  // namespace
}  // namespace toolkit::db
