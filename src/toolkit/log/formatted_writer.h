// FormattedLogWriter: what the console and file writers share, a layout format and a level
// match (level.h) applied to every record before any other work.
//
// Configure a writer (SetMsgFormat, SetLvlFilter) before it receives its first record; the
// settings are then read without a lock on the threads that write.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "toolkit/log/level.h"
#include "toolkit/log/logger.h"

namespace toolkit::log {

// Short date and time, short source: the console writer's and log.xml's default line.
inline constexpr std::string_view kShortLineFormat = "[%d %t] [%L] %M (%s)\r\n";

class FormattedLogWriter : public ILogWriter {
 public:
  void SetMsgFormat(std::string format) { format_ = std::move(format); }
  void SetLvlFilter(LogLevel level, LogOp op) {
    logLvl_ = level;
    logLvlOp_ = op;
  }
  const std::string& MsgFormat() const { return format_; }

 protected:
  explicit FormattedLogWriter(std::string format) : format_(std::move(format)) {}
  bool Passes(LogLevel level) const { return IsFilter(logLvlOp_, logLvl_, level); }

 private:
  std::string format_;
  LogLevel logLvl_ = 0;
  LogOp logLvlOp_ = LogOpAll;
};

}  // namespace toolkit::log
