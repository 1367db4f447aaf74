// LoggerConsoleWriter: prints records on standard output.
//
// LogWrite applies the level match, lays the record out with the format (default
// "[%d %t] [%L] %M (%s)\r\n") and posts the printing to the process-wide default grouped
// executor with this writer as the group, so one writer's lines come out whole and in order
// while a slow console never holds up the logger. The bytes reach descriptor 1 unchanged.
// A line the executor refuses (its queue for this writer is full) is lost silently.
// Close does nothing: lines already posted are still printed.
// Errors: the default executor's panic ("DefaultWorkers创建失败!!!") propagates out of LogWrite.
// Thread safety: configure before the first record; LogWrite from one thread at a time.
#pragma once

#include <memory>

#include "toolkit/log/formatted_writer.h"

namespace toolkit::log {

class LoggerConsoleWriter final : public FormattedLogWriter {
 public:
  LoggerConsoleWriter();
  void LogWrite(const LogRecordPtr& record) override;
  void Close() override {}
};

std::shared_ptr<LoggerConsoleWriter> NewLoggerConsoleWriter();

}  // namespace toolkit::log
