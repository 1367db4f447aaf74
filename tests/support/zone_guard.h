// Sets the process's time zone (TZ) for one test and restores the previous one afterwards.
// On Windows the C runtime reads TZ as "name offset [daylight name]" and ignores POSIX rules.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#ifdef _WIN32
#include <time.h>  // _tzname
#endif

namespace test {

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    Set(tz);
  }
  ~ZoneGuard() { Set(old_ ? old_->c_str() : nullptr); }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  // Null unsets TZ.
  static void Set(const char* tz) {
#ifdef _WIN32
    ::_putenv_s("TZ", tz != nullptr ? tz : "");  // an empty value removes the variable
    ::_tzset();
#else
    if (tz != nullptr)
      ::setenv("TZ", tz, 1);
    else
      ::unsetenv("TZ");
    ::tzset();
#endif
  }

  std::optional<std::string> old_;
};

// The abbreviation log lines show for a zone set by ZoneGuard: posixName on POSIX. On Windows
// what the C runtime kept of the name in TZ, in capitals as the service shows Windows' zone
// names: its first three letters (Wine's runtime keeps two), the daylight or standard one.
inline std::string ZoneAbbreviation([[maybe_unused]] const char* posixName, [[maybe_unused]] bool daylight) {
#ifdef _WIN32
  std::string kept;
  for (const char* c = _tzname[daylight ? 1 : 0]; *c != '\0'; ++c) {
    if (*c >= 'A' && *c <= 'Z') kept += *c;
  }
  return kept;
#else
  return posixName;
#endif
}

}  // namespace test
