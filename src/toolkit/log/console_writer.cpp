#include "toolkit/log/console_writer.h"

#include <string>

#include "toolkit/base/stdio.h"
#include "toolkit/concurrent/multi_group_task.h"
#include "toolkit/log/layout.h"

namespace toolkit::log {

LoggerConsoleWriter::LoggerConsoleWriter() : FormattedLogWriter(std::string(kShortLineFormat)) {}

std::shared_ptr<LoggerConsoleWriter> NewLoggerConsoleWriter() { return std::make_shared<LoggerConsoleWriter>(); }

void LoggerConsoleWriter::LogWrite(const LogRecordPtr& record) {
  if (!Passes(record->Level)) return;
  std::string text = FormatLogRecord(MsgFormat(), record.get());
  // The group is this writer's identity; the key holds no ownership of it.
  const auto group = toolkit::base::Any::Of(std::shared_ptr<const LoggerConsoleWriter>(std::shared_ptr<void>(), this));
  // A line the executor refuses is dropped: the console never holds up a caller.
  (void)toolkit::concurrent::DefaultWorkers().PostTaskFunc(
      group, [text = std::move(text)] { toolkit::base::WriteStdout(text); });
}

}  // namespace toolkit::log
