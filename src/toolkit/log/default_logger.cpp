/*
 * Formats a log call into one line of text and writes it straight to the saved start-up
 * descriptor, with no queue or lock. Log picks the order of the parts: Line puts tag, message and
 * source together, while a typed warning is joined in place with the source first. Both end in
 * StdLog, which adds the time and the line end.
 */
#include "toolkit/log/default_logger.h"

#include <cstdio>

#include "toolkit/base/format.h"
#include "toolkit/base/platform.h"
#include "toolkit/base/stdio.h"

namespace toolkit::log {
namespace {

// Taken during static initialisation, before main can redirect descriptor 2.
const int g_startupStderr = toolkit::base::DuplicateDescriptor(2);

// The standard logger: a local "YYYY/MM/DD hh:mm:ss " prefix, the text, a line end
// unless the text has one; one write so concurrent lines stay whole.
void StdLog(const std::string& text) {
  std::tm tm = toolkit::base::LocalTm(toolkit::base::Now());
  char prefix[32];
  int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(prefix, static_cast<std::size_t>(n));
  line += text;
  // back() is valid even for an empty text, because the time prefix is already in the line.
  if (line.back() != '\n') line += '\n';
  toolkit::base::WriteFd(StartupStderrFd(), line);
}

std::string Message(std::string_view format, Args args) {
  std::string msg;
  // An empty format means there is no pattern to follow, so the arguments are printed one after
  // another.
  if (format.empty())
    toolkit::base::AppendSprint(msg, args);
  else
    toolkit::base::AppendSprintf(msg, format, args);
  return msg;
}

void Line(const char* tag, const std::string& msg, Where where) {
  std::string text(tag);
  text += msg;
  text += getSrc(where);
  StdLog(text);
}

// Error and info are thresholds but warn is an exact match, so a level between info and error that
// is not warn gets [info].
const char* TagOf(LogLevel level) {
  if (level >= kLevelError) return "[err]";
  if (level == kLevelWarn) return "[warn]";
  if (level >= kLevelInfo) return "[info]";
  return "[debug]";
}

}  // namespace

// Falls back to the current descriptor 2 when the duplicate could not be made.
int StartupStderrFd() { return g_startupStderr >= 0 ? g_startupStderr : 2; }

std::string getSrc(Where where) {
  std::string_view file = where.file_name();
  std::string_view name = ".";
  // Trailing slashes go first, then everything up to the last one left: "src/a.cpp" gives "a.cpp",
  // "dir/" gives "dir", "//" gives "/", and an empty name stays ".".
  if (!file.empty()) {
    while (!file.empty() && file.back() == '/') file.remove_suffix(1);
    std::size_t slash = file.rfind('/');
    name = file.empty() ? "/" : (slash == std::string_view::npos ? file : file.substr(slash + 1));
  }
  char line[24];
  std::snprintf(line, sizeof line, ":%04u)", static_cast<unsigned>(where.line()));
  std::string src = " (";
  src += name;
  src += line;
  return src;
}

void DefaultLogger::Log(LogLevel level, std::string_view typestr, std::string_view format, Args args, Where where) {
  if (level == kLevelWarn && !typestr.empty())
    StdLog(getSrc(where) + "[warn]" + Message(format, args));
  else
    Line(TagOf(level), Message(format, args), where);
}

}  // namespace toolkit::log
