/*
 * Converts a clock instant to local calendar fields, then prints them zero-padded, largest unit
 * first.
 */
#include "toolkit/base/timetext.h"

#include <cstdio>

#include "toolkit/base/platform.h"

namespace toolkit::base {

std::tm LocalTm(TimePoint t) { return LocalCalendar(std::chrono::system_clock::to_time_t(t)); }

std::string FormatDateTime(const std::tm& tm) {
  char buf[32];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string NowString() { return FormatDateTime(LocalTm(Now())); }

std::string NowIDString() {
  std::tm tm = LocalTm(Now());
  char buf[32];
  // The remainder keeps two year digits: 2024 gives 24, so times exactly a century apart yield the
  // same text.
  int n = std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02d", (tm.tm_year + 1900) % 100, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace toolkit::base
