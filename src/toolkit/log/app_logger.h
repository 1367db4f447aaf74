// The application logger, built once at start-up.
//
// CreateAppLogger looks for "log.xml" in the executable's folder, then in the working
// folder. With a file it makes a SafeLogger (cache of 1024 records) with exactly the
// writers the file declares (xml_config.h); an error reading it is written to the current
// standard error and the logger keeps whatever writers were added. Without one it makes the
// logger with one console writer that prints every record as "[%D %T] [%L] %M (%s)\r\n".
// Either way the logger becomes the process-wide logger and is returned; the caller closes
// it on the way out.
// Thread safety: meant for start-up, before the service's threads begin.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "toolkit/log/safe_logger.h"

namespace toolkit::log {

std::shared_ptr<ILogger> CreateAppLogger();

// The candidate configuration files in the order they are tried.
std::array<std::string, 2> AppLogConfigCandidates();
// CreateAppLogger over the given candidates (the first file that exists wins).
std::shared_ptr<SafeLogger> CreateAppLoggerFrom(const std::array<std::string, 2>& candidates);

}  // namespace toolkit::log
