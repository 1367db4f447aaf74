/*
 * Checks how a format string turns a record into text, how times are written in the local zone,
 * and which levels pass a filter. The layout tests share one record and a fixed Central European
 * zone, and run tables of formats through FormatLogRecord. The time functions are also called
 * directly, with instants near midnight and in summer time. IsFilter needs neither record nor zone
 * and is tested on plain numbers.
 */
#include "toolkit/log/layout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/zone_guard.h"

namespace toolkit::log {
namespace {

using namespace std::chrono;

// Central European zone written out, so the tests need no zone database.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

TimePoint Utc(year_month_day day, hours h, minutes m, seconds s) { return sys_days{day} + h + m + s; }

class LayoutTest : public ::testing::Test {
 protected:
  // In this notation the offset counts westward, so CET-1 is one hour ahead of UTC and 14:05:09
  // UTC reads 15:05:09. It is declared before cet so that the zone is set when the abbreviation is
  // looked up.
  test::ZoneGuard zone{kCentralEurope};
  const std::string cet = test::ZoneAbbreviation("CET", false);
  // 2007-03-09 15:05:09 CET
  LogRecord record{.Level = 4,
                   .Created = Utc(2007y / March / 9, 14h, 5min, 9s),
                   .Source = "a/b/c.F:12",
                   .Typestr = "DB",
                   .Msg = "hi 温度",
                   .Buf = {}};
};

TEST_F(LayoutTest, EveryToken) {
  struct Case {
    const char* format;
    std::string want;
  };
  const Case cases[] = {
      {"%D", "2007-03-09"},
      {"%d", "07-03-09"},
      {"%E", "20070309"},
      {"%e", "070309"},
      {"%T", "15:05:09 " + cet},
      {"%t", "15:05"},
      {"%L", "INFO"},
      {"%M", "hi 温度"},
      {"%P", "DB"},
      {"%S", "a/b/c.F:12"},
      {"%s", "c.F:12"},
      {"[%D %T] [%L] %M (%s)\r\n", "[2007-03-09 15:05:09 " + cet + "] [INFO] hi 温度 (c.F:12)\r\n"},
      {"log/%E", "log/20070309"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLogRecord(c.format, &record), c.want) << c.format;
}

TEST_F(LayoutTest, OddFormats) {
  struct Case {
    const char* format;
    const char* want;
  };
  // The results fit a split at every '%', where each later piece loses its first character as the
  // token. "a%%bc" gives "a", "" and "bc": the empty piece writes nothing, b is no token, and c is
  // copied.
  const Case cases[] = {
      {"plain text", "plain text"},  // no '%': copied unchanged
      {"abc%", "abc"},               // lone '%' at the end
      {"%", ""},
      {"a%%", "a"},     // "%%" writes nothing...
      {"a%%bc", "ac"},  // ...and the character after it is read as a token
      {"%%M", "hi 温度"},
      {"%%", ""},
      {"x%qrest", "xrest"},  // not a token: only the text after it
      {"%m%l", ""},          // tokens are case-sensitive
      {"%M%M", "hi 温度hi 温度"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatLogRecord(c.format, &record), c.want) << c.format;
}

TEST_F(LayoutTest, AbsentRecordOrEmptyFormatGivesNothing) {
  EXPECT_EQ(FormatLogRecord("%M", nullptr), "");
  EXPECT_EQ(FormatLogRecord("", &record), "");
}

TEST_F(LayoutTest, ShortSourceAndLevelNames) {
  struct Case {
    const char* source;
    LogLevel level;
    const char* want;
  };
  // The short source is what follows the last slash, so "x/" gives nothing and a source without a
  // slash stays whole. Levels 0 to 7 have names of their own; anything outside, negative values
  // included, becomes "LV?".
  const Case cases[] = {
      {"main.main:3", 0, "main.main:3 LV0"},
      {"", 1, " LV1"},
      {"x/", 2, " DEBG"},
      {"/y.F:1", 3, "y.F:1 TRAC"},
      {"a/b.F:1", 5, "b.F:1 WARN"},
      {"a/b.F:1", 6, "b.F:1 EROR"},
      {"a/b.F:1", 7, "b.F:1 LogLV7"},
      {"a/b.F:1", 8, "b.F:1 LV?"},
      {"a/b.F:1", -1, "b.F:1 LV?"},
  };
  for (const Case& c : cases) {
    record.Source = c.source;
    record.Level = c.level;
    EXPECT_EQ(FormatLogRecord("%s %L", &record), c.want) << c.source << " " << c.level;
  }
}

TEST_F(LayoutTest, TimeFormsFollowTheLocalZone) {
  struct Case {
    TimePoint t;
    const char* longDate;
    const char* shortDate;
    const char* eLongDate;
    const char* eShortDate;
    std::string longTime;
    const char* shortTime;
  };
  // 22:00 UTC on 1 July is two hours earlier than local summer time, so the date moves on to 2
  // July. 22:59:59 UTC on 31 December gains one hour and stays just inside 1999.
  const Case cases[] = {
      {Utc(2007y / March / 9, 14h, 5min, 9s), "2007-03-09", "07-03-09", "20070309", "070309", "15:05:09 " + cet,
       "15:05"},
      // summer time, and the day after midnight local time
      {Utc(2010y / July / 1, 22h, 0min, 0s), "2010-07-02", "10-07-02", "20100702", "100702",
       "00:00:00 " + test::ZoneAbbreviation("CEST", true), "00:00"},
      {Utc(1999y / December / 31, 22h, 59min, 59s), "1999-12-31", "99-12-31", "19991231", "991231", "23:59:59 " + cet,
       "23:59"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FmtLongDate(c.t), c.longDate);
    EXPECT_EQ(FmtShortDate(c.t), c.shortDate);
    EXPECT_EQ(FmtELongDate(c.t), c.eLongDate);
    EXPECT_EQ(FmtEShortDate(c.t), c.eShortDate);
    EXPECT_EQ(FmtLongTime(c.t), c.longTime);
    EXPECT_EQ(FmtShortTime(c.t), c.shortTime);
  }
  // Changing the zone in mid-test shows that it is not fixed by the first call: the same instant
  // now reads 14:05:09.
  test::ZoneGuard utc("UTC0");
  EXPECT_EQ(FmtLongTime(Utc(2007y / March / 9, 14h, 5min, 9s)), "14:05:09 " + test::ZoneAbbreviation("UTC", false));
}

TEST(LevelTest, IsFilter) {
  struct Case {
    LogOp op;
    LogLevel writer;
    LogLevel record;
    bool passes;
  };
  // The record's level is compared with the writer's: GE passes records at or above it, so with
  // writer level 4 a 6 passes and a 3 doesn't. Level -1 gets no special treatment and fails GE
  // against 0.
  const Case cases[] = {
      {LogOpAll, 0, 0, true}, {LogOpAll, 6, 2, true}, {LogOpEQ, 4, 4, true},  {LogOpEQ, 4, 5, false},
      {LogOpEQ, 4, 3, false}, {LogOpGE, 4, 4, true},  {LogOpGE, 4, 6, true},  {LogOpGE, 4, 3, false},
      {LogOpLE, 4, 4, true},  {LogOpLE, 4, 2, true},  {LogOpLE, 4, 5, false}, {LogOpGE, 0, -1, false},
      {4, 6, 0, true},        {255, 6, 0, true},  // unknown matches pass everything
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsFilter(c.op, c.writer, c.record), c.passes) << int(c.op) << " W=" << c.writer << " R=" << c.record;
}

}  // namespace
}  // namespace toolkit::log
