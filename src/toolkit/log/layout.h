// Layout of log records: FormatLogRecord and the time forms its date and time tokens print.
//
// A format is text with %-tokens: D d E e (long/short date, with and without hyphens),
// T t (long time with the zone abbreviation, short time), L (level name), M (message),
// P (record type), S (source), s (source after its last '/'). A '%' followed by anything
// else, "%%" included, writes nothing; the text after that character is copied. Times are
// shown in the local zone. Nothing here fails: an absent record or an empty format gives "".
// Thread safety: pure functions (they read the process's zone settings).
#pragma once

#include <string>
#include <string_view>

#include "toolkit/base/timetext.h"
#include "toolkit/log/logger.h"

namespace toolkit::log {

using toolkit::base::TimePoint;

// The record laid out by format; "" when record is null or format is empty.
std::string FormatLogRecord(std::string_view format, const LogRecord* record);
// The same, appended to out (for callers that reuse one buffer).
void AppendLogRecord(std::string& out, std::string_view format, const LogRecord& record);

std::string FmtLongDate(TimePoint t);    // "2007-03-09"
std::string FmtShortDate(TimePoint t);   // "07-03-09"
std::string FmtELongDate(TimePoint t);   // "20070309"
std::string FmtEShortDate(TimePoint t);  // "070309"
std::string FmtLongTime(TimePoint t);    // "14:05:09 CET"
std::string FmtShortTime(TimePoint t);   // "14:05"

}  // namespace toolkit::log
