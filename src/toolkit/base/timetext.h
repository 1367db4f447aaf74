// Time texts of the system: the current local time and its fixed text forms.
//
// All functions read the local zone of the running machine; none fails.
// Thread safety: all functions may be called from any thread.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace toolkit::base {

using TimePoint = std::chrono::system_clock::time_point;

// The current time (an instant; shown in the local zone by the forms below).
inline TimePoint Now() { return std::chrono::system_clock::now(); }

// Broken-down local time of t.
std::tm LocalTm(TimePoint t);

// "YYYY-MM-DD hh:mm:ss" of a broken-down time (19 characters).
std::string FormatDateTime(const std::tm& tm);

// The current local time as "YYYY-MM-DD hh:mm:ss" (19 characters).
std::string NowString();

// The current local time as "YYMMDDhhmmss" (12 digits).
std::string NowIDString();

}  // namespace toolkit::base
