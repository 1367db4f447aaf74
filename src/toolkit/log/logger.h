// The logging vocabulary: records, the logger and writer interfaces (levels in level.h), and
// the process-wide logger every component logs through.
//
// Call sites log with the free functions below (Infof, Warnf, WarnTypef, ...), which take a
// printf-style format (toolkit/base/format.h) and any values, capture the caller's source
// location, and hand everything to whatever logger is process-wide at that moment.
// Thread safety: the free functions may be called from any thread. SetLogger is meant for
// start-up, before the service's threads begin; the swap itself is atomic.
#pragma once

#include <array>
#include <concepts>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "toolkit/base/any.h"
#include "toolkit/base/timetext.h"
#include "toolkit/log/level.h"

namespace toolkit::log {

using toolkit::base::Any;

// One log event; made once by a logger and shared read-only by every writer.
struct LogRecord {
  LogLevel Level = 0;
  toolkit::base::TimePoint Created;
  // "app/ingest.HandleDeviceDataPost:57"; text that outlives the record (SourceOf's table,
  // a literal).
  std::string_view Source;
  std::string Typestr;  // record type, "" when untyped
  std::string Msg;
  std::string Buf;  // carried, never filled by the system itself
};
using LogRecordPtr = std::shared_ptr<const LogRecord>;

class ILogWriter {
 public:
  virtual ~ILogWriter() = default;
  virtual void Close() = 0;
  virtual void LogWrite(const LogRecordPtr& record) = 0;
};

using Args = std::span<const Any>;
using Where = std::source_location;

// The logger interface. A logger implements Log and Close; the named operations are the call
// shapes over Log. The message is format printf-style with args, or the args' default text
// forms put together when format is empty (the operations without "f"). typestr is the
// record type, "" for the untyped operations. `where` is the caller's code location.
// None of them fails towards the caller.
class ILogger {
 public:
  virtual ~ILogger() = default;
  virtual void Close() = 0;
  virtual void Log(LogLevel level, std::string_view typestr, std::string_view format, Args args, Where where) = 0;

  void Debug(Args args, Where where) { Log(kLevelDebug, {}, {}, args, where); }
  void DebugTypef(std::string_view typestr, std::string_view format, Args args, Where where) {
    Log(kLevelDebug, typestr, format, args, where);
  }
  void Debugf(std::string_view format, Args args, Where where) { Log(kLevelDebug, {}, format, args, where); }
  void Err(Args args, Where where) { Log(kLevelError, {}, {}, args, where); }
  void ErrTypef(std::string_view typestr, std::string_view format, Args args, Where where) {
    Log(kLevelError, typestr, format, args, where);
  }
  void Errf(std::string_view format, Args args, Where where) { Log(kLevelError, {}, format, args, where); }
  void Info(Args args, Where where) { Log(kLevelInfo, {}, {}, args, where); }
  void InfoTypef(std::string_view typestr, std::string_view format, Args args, Where where) {
    Log(kLevelInfo, typestr, format, args, where);
  }
  void Infof(std::string_view format, Args args, Where where) { Log(kLevelInfo, {}, format, args, where); }
  void Msgf(std::string_view typestr, LogLevel level, Where where, std::string_view format, Args args) {
    Log(level, typestr, format, args, where);
  }
  void Warn(Args args, Where where) { Log(kLevelWarn, {}, {}, args, where); }
  void WarnTypef(std::string_view typestr, std::string_view format, Args args, Where where) {
    Log(kLevelWarn, typestr, format, args, where);
  }
  void Warnf(std::string_view format, Args args, Where where) { Log(kLevelWarn, {}, format, args, where); }
};

// Makes logger the process-wide logger (kept alive for the rest of the process).
void SetLogger(std::shared_ptr<ILogger> logger);
// The process-wide logger: a DefaultLogger until SetLogger replaces it.
ILogger& Logger();

// A format text together with the code location that passed it.
struct LogFormat {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  LogFormat(const S& text, Where where = Where::current()) : text(text), where(where) {}
  std::string_view text;
  Where where;
};

namespace detail {
template <class... A>
std::array<Any, sizeof...(A)> Pack(const A&... args) {
  return {Any(args)...};
}
}  // namespace detail

// Debugf, Infof, Warnf, Errf: one line at their level through the process-wide logger, e.g.
// Infof("stored %d rows", n); the format's code location is the caller's.
template <LogLevel Level>
struct LevelLogf {
  template <class... A>
  void operator()(LogFormat format, const A&... args) const {
    Logger().Log(Level, {}, format.text, detail::Pack(args...), format.where);
  }
};
inline constexpr LevelLogf<kLevelDebug> Debugf;
inline constexpr LevelLogf<kLevelInfo> Infof;
inline constexpr LevelLogf<kLevelWarn> Warnf;
inline constexpr LevelLogf<kLevelError> Errf;

template <class... A>
void WarnTypef(std::string_view typestr, LogFormat format, const A&... args) {
  Logger().WarnTypef(typestr, format.text, detail::Pack(args...), format.where);
}

}  // namespace toolkit::log
