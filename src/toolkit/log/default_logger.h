// DefaultLogger: the process-wide logger from process start until start-up replaces it.
//
// Every call writes one line, in one write, to the standard error of process start (a
// descriptor duplicated before anything can redirect descriptor 2):
// "YYYY/MM/DD hh:mm:ss [info]message (file.cpp:0042)\n". WarnTypef puts the source first:
// "YYYY/MM/DD hh:mm:ss  (file.cpp:0042)[warn]message". Close does nothing.
// Thread safety: stateless; lines of concurrent callers never interleave.
#pragma once

#include <string>

#include "toolkit/log/logger.h"

namespace toolkit::log {

class DefaultLogger final : public ILogger {
 public:
  void Close() override {}
  void Debug(Args args, Where where) override;
  void DebugTypef(std::string_view typestr, std::string_view format, Args args, Where where) override;
  void Debugf(std::string_view format, Args args, Where where) override;
  void Err(Args args, Where where) override;
  void ErrTypef(std::string_view typestr, std::string_view format, Args args, Where where) override;
  void Errf(std::string_view format, Args args, Where where) override;
  void Info(Args args, Where where) override;
  void InfoTypef(std::string_view typestr, std::string_view format, Args args, Where where) override;
  void Infof(std::string_view format, Args args, Where where) override;
  void Msgf(std::string_view typestr, LogLevel level, Where where, std::string_view format, Args args) override;
  void Warn(Args args, Where where) override;
  void WarnTypef(std::string_view typestr, std::string_view format, Args args, Where where) override;
  void Warnf(std::string_view format, Args args, Where where) override;
};

// " (file:NNNN)": the base name of where's file and its line, at least four digits.
std::string getSrc(Where where);

// The descriptor of the standard error stream as it was at process start.
int StartupStderrFd();

}  // namespace toolkit::log
