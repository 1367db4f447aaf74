// Log levels, their printed names, and the level match every writer applies.
//
// A level is 0..7; its printed name (the %L token) is "LV0" "LV1" "DEBG" "TRAC" "INFO" "WARN"
// "EROR" "LogLV7". A writer with level W and match op passes a record of level R when
// IsFilter(op, W, R) holds; a writer whose level and match are both 0 passes every record.
// Thread safety: constants and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace toolkit::log {

using LogLevel = int;
inline constexpr LogLevel kLevelDebug = 2;
inline constexpr LogLevel kLevelInfo = 4;
inline constexpr LogLevel kLevelWarn = 5;
inline constexpr LogLevel kLevelError = 6;

// How a writer compares a record's level R with its own level W.
using LogOp = std::uint8_t;
inline constexpr LogOp LogOpAll = 0;  // always passes; so does every value above 3
inline constexpr LogOp LogOpEQ = 1;   // R == W
inline constexpr LogOp LogOpGE = 2;   // R >= W
inline constexpr LogOp LogOpLE = 3;   // R <= W

// The printed name of level; "LV?" for a level outside 0..7, which nothing makes.
constexpr std::string_view LevelName(LogLevel level) {
  constexpr std::array<std::string_view, 8> names = {"LV0", "LV1", "DEBG", "TRAC", "INFO", "WARN", "EROR", "LogLV7"};
  return level >= 0 && level < static_cast<LogLevel>(names.size()) ? names[static_cast<std::size_t>(level)] : "LV?";
}

// Whether a record of level recordLevel passes a writer with match op and level writerLevel.
constexpr bool IsFilter(LogOp op, LogLevel writerLevel, LogLevel recordLevel) {
  switch (op) {
    case LogOpEQ:
      return recordLevel == writerLevel;
    case LogOpGE:
      return recordLevel >= writerLevel;
    case LogOpLE:
      return recordLevel <= writerLevel;
    default:
      return true;
  }
}

}  // namespace toolkit::log
