// DefaultLogger: the process-wide logger from process start until start-up replaces it.
//
// Every call writes one line, in one write, to the standard error of process start (a
// descriptor duplicated before anything can redirect descriptor 2):
// "YYYY/MM/DD hh:mm:ss [info]message (file.cpp:0042)\n", tagged by level: [debug] below info,
// [info], [warn], [err] from error up; the record type is not printed. A typed warning
// (WarnTypef, Msgf at warn level with a type) puts the source first:
// "YYYY/MM/DD hh:mm:ss  (file.cpp:0042)[warn]message". Close does nothing.
// Thread safety: stateless; lines of concurrent callers never interleave.
#pragma once

#include <string>

#include "toolkit/log/logger.h"

namespace toolkit::log {

class DefaultLogger final : public ILogger {
 public:
  void Close() override {}
  void Log(LogLevel level, std::string_view typestr, std::string_view format, Args args, Where where) override;
};

// " (file:NNNN)": the base name of where's file and its line, at least four digits.
std::string getSrc(Where where);

// The descriptor of the standard error stream as it was at process start.
int StartupStderrFd();

}  // namespace toolkit::log
