/*
 * Assembles the start-up logger in a fixed order: work out the candidate paths, create and install
 * the logger, then attach its writers.
 */
#include "toolkit/log/app_logger.h"

#include "toolkit/base/paths.h"
#include "toolkit/base/stdio.h"
#include "toolkit/log/console_writer.h"
#include "toolkit/log/xml_config.h"

namespace toolkit::log {
namespace {

constexpr int kAppLoggerCache = 1024;

}  // namespace

std::array<std::string, 2> AppLogConfigCandidates() {
  std::string besideExecutable = toolkit::base::GetExecuteFileDirectory();
  besideExecutable += toolkit::base::PathSeparator;
  besideExecutable += "log.xml";
  return {besideExecutable, "log.xml"};
}

std::shared_ptr<SafeLogger> CreateAppLoggerFrom(const std::array<std::string, 2>& candidates) {
  auto logger = NewSafeLogger(kAppLoggerCache);
  // Installed before it has writers, so the same object serves the process whichever branch below
  // returns.
  SetLogger(logger);
  if (std::optional<std::string> path = toolkit::base::FirstExistingPath(candidates)) {
    if (toolkit::base::Error err = SafeLoggerLoadXmlConfiguration(*logger, *path))
      toolkit::base::WriteStderr(err.Message());
    // Returns after a load error too: the console writer stands in for a missing file, not for one
    // that fails to load.
    return logger;
  }
  auto console = NewLoggerConsoleWriter();
  console->SetMsgFormat("[%D %T] [%L] %M (%s)\r\n");
  logger->AddWriter(std::move(console));
  return logger;
}

std::shared_ptr<ILogger> CreateAppLogger() { return CreateAppLoggerFrom(AppLogConfigCandidates()); }

}  // namespace toolkit::log
