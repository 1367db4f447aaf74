/*
 * Turns a log record into text by walking a format once and replacing each percent sign and the
 * letter after it. AppendLogRecord splits the format, AppendToken writes one token's value, and
 * the date and time tokens go through RecordTime to PutTimeForm, which builds digits in a stack
 * buffer. The Fmt functions share that last step but start from a bare time, converting it to
 * local time on each call.
 */
#include "toolkit/log/layout.h"

#include <ctime>
#include <optional>

#include "toolkit/base/platform.h"

namespace toolkit::log {
namespace {

// For 5 January 2024 the date forms give 2024-01-05, 24-01-05, 20240105 and 240105, in this order.
// LongTime is hours, minutes, seconds and the zone abbreviation; ShortTime stops after the
// minutes.
enum class TimeForm { LongDate, ShortDate, ELongDate, EShortDate, LongTime, ShortTime };

// Every form fits: a year of at most 11 characters, separators, and a zone abbreviation.
constexpr std::size_t kTimeTextMax = 64;

// value in decimal, zero-padded on the left to at least width digits; returns the end.
char* PutNumber(char* p, int value, int width) {
  // Negated as unsigned, since negating the smallest int as a signed value would overflow.
  unsigned magnitude = static_cast<unsigned>(value);
  if (value < 0) {
    *p++ = '-';
    magnitude = 0u - magnitude;
  }
  // Holds the ten digits of any 32-bit magnitude; width must not exceed 12, or the padding would
  // run past the end.
  char digits[12];
  int count = 0;
  // Digits come out lowest first and are copied back in reverse: 7 at width 2 is stored as '7',
  // '0' and written as "07". Testing at the end lets 0 still produce one digit.
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (count < width) digits[count++] = '0';
  while (count > 0) *p++ = digits[--count];
  return p;
}

// Only the first character of separator is used; an empty string joins the parts directly.
char* PutDate(char* p, int year, int yearWidth, const std::tm& tm, const char* separator) {
  p = PutNumber(p, year, yearWidth);
  if (*separator != '\0') *p++ = *separator;
  p = PutNumber(p, tm.tm_mon + 1, 2);
  if (*separator != '\0') *p++ = *separator;
  return PutNumber(p, tm.tm_mday, 2);
}

// Writes one time form of tm into buf (kTimeTextMax bytes); returns the length.
std::size_t PutTimeForm(char* buf, TimeForm form, const std::tm& tm) {
  // std::tm counts years from 1900 and, in PutDate, months from 0, hence the two corrections.
  const int year = tm.tm_year + 1900;
  char* p = buf;
  switch (form) {
    case TimeForm::LongDate:
      p = PutDate(p, year, 4, tm, "-");
      break;
    case TimeForm::ShortDate:
      p = PutDate(p, year % 100, 2, tm, "-");
      break;
    case TimeForm::ELongDate:
      p = PutDate(p, year, 4, tm, "");
      break;
    case TimeForm::EShortDate:
      p = PutDate(p, year % 100, 2, tm, "");
      break;
    case TimeForm::LongTime:
    case TimeForm::ShortTime:
      p = PutNumber(p, tm.tm_hour, 2);
      *p++ = ':';
      p = PutNumber(p, tm.tm_min, 2);
      if (form == TimeForm::ShortTime) break;
      *p++ = ':';
      p = PutNumber(p, tm.tm_sec, 2);
      *p++ = ' ';
      // The abbreviation is given only the space left in buf after the digits already written, so
      // the two together stay within kTimeTextMax.
      p += toolkit::base::PutZoneAbbreviation(p, kTimeTextMax - static_cast<std::size_t>(p - buf), tm);
      break;
  }
  return static_cast<std::size_t>(p - buf);
}

std::string TimeText(TimeForm form, TimePoint t) {
  char buf[kTimeTextMax];
  return std::string(buf, PutTimeForm(buf, form, toolkit::base::LocalTm(t)));
}

// The record's local time, converted at most once per layout and only when a token asks.
class RecordTime {
 public:
  explicit RecordTime(TimePoint t) : t_(t) {}
  void Append(std::string& out, TimeForm form) {
    // The converted time is kept, so a format with both %D and %T pays for one conversion and both
    // tokens show the same instant.
    if (!tm_) tm_ = toolkit::base::LocalTm(t_);
    char buf[kTimeTextMax];
    out.append(buf, PutTimeForm(buf, form, *tm_));
  }

 private:
  TimePoint t_;
  std::optional<std::tm> tm_;
};

void AppendToken(std::string& out, char token, const LogRecord& record, RecordTime& time) {
  switch (token) {
    case 'D':
      time.Append(out, TimeForm::LongDate);
      break;
    case 'd':
      time.Append(out, TimeForm::ShortDate);
      break;
    case 'E':
      time.Append(out, TimeForm::ELongDate);
      break;
    case 'e':
      time.Append(out, TimeForm::EShortDate);
      break;
    case 'T':
      time.Append(out, TimeForm::LongTime);
      break;
    case 't':
      time.Append(out, TimeForm::ShortTime);
      break;
    case 'L':
      out += LevelName(record.Level);
      break;
    case 'M':
      out += record.Msg;
      break;
    case 'P':
      out += record.Typestr;
      break;
    case 'S':
      out += record.Source;
      break;
    case 's': {
      std::string_view source = record.Source;
      // Keeps what follows the last slash, so "src/log/a.cpp" becomes "a.cpp"; a source without a
      // slash is written whole.
      std::size_t slash = source.rfind('/');
      out += slash == std::string_view::npos ? source : source.substr(slash + 1);
      break;
    }
    default:
      break;  // not a token: writes nothing
  }
}

}  // namespace

// Appends without clearing, so a caller that reuses a buffer must empty it first. "[%L] %M" is
// handled as the literal "[", then the piece "L] " and then the piece "M"; the first character of
// a piece is the token and the rest is copied as it is. Text put in for a token is not scanned
// again, so a percent sign inside a message is left alone.
void AppendLogRecord(std::string& out, std::string_view format, const LogRecord& record) {
  RecordTime time(record.Created);
  std::size_t percent = format.find('%');
  // With no percent sign the position is npos, so this copies the whole format and the loop is
  // skipped.
  out.append(format.substr(0, percent));
  while (percent != std::string_view::npos) {
    std::size_t next = format.find('%', percent + 1);
    std::string_view piece = format.substr(percent + 1, next == std::string_view::npos ? next : next - percent - 1);
    // A doubled or trailing percent sign yields an empty piece and writes nothing, so "%%" is not
    // an escape. In "100%% %M" the second sign takes the space as an unknown token, and a message
    // "ok" gives "100ok".
    if (!piece.empty()) {
      AppendToken(out, piece.front(), record, time);
      out.append(piece.substr(1));
    }
    percent = next;
  }
}

std::string FormatLogRecord(std::string_view format, const LogRecord* record) {
  std::string out;
  if (record == nullptr || format.empty()) return out;
  // A size estimate only, to spare reallocations; longer results still grow as needed.
  out.reserve(64 + format.size() + record->Msg.size());
  AppendLogRecord(out, format, *record);
  return out;
}

std::string FmtLongDate(TimePoint t) { return TimeText(TimeForm::LongDate, t); }
std::string FmtShortDate(TimePoint t) { return TimeText(TimeForm::ShortDate, t); }
std::string FmtELongDate(TimePoint t) { return TimeText(TimeForm::ELongDate, t); }
std::string FmtEShortDate(TimePoint t) { return TimeText(TimeForm::EShortDate, t); }
std::string FmtLongTime(TimePoint t) { return TimeText(TimeForm::LongTime, t); }
std::string FmtShortTime(TimePoint t) { return TimeText(TimeForm::ShortTime, t); }

}  // namespace toolkit::log
