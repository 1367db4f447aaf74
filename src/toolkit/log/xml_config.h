// The XML log configuration ("log.xml"): which writers the application logger gets.
//
// The root element (any name) holds <filter enabled="..."> elements, each one writer:
// <tag>, <level> (FINEST FINE DEBUG TRACE INFO WARNING ERROR CRITICAL -> 0..6; anything
// else is reported and taken as 4), <levelmatch> (EQ, LT meaning "at or below", else "at or
// above"), <type> (console or file) and <property name="...">value</property> elements
// (console: format; file: filename (required), format, maxsize, cachesize). Names and texts
// are compared exactly; only property values are trimmed of blanks, CR and LF. A filter
// with enabled="false" is skipped. Sizes are read by strToNumSuffix with the unit 1024.
// Problems with single filters and properties are written to the current standard error
// (texts beginning "LoadConfiguration: Error:" or "LoadConfiguration: Warning:") and the
// rest of the file still counts; a file that cannot be opened, read or parsed is an error.
// Thread safety: the functions share no state; the logger given must outlive the call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/base/error.h"
#include "toolkit/log/console_writer.h"
#include "toolkit/log/file_writer.h"
#include "toolkit/log/safe_logger.h"

namespace toolkit::log {

struct xmlProperty {
  std::string Name;
  std::string Value;
};

struct xmlFilter {
  std::string Enabled;
  std::string Tag;  // read, not used
  std::string Level;
  std::string LevelOp;
  std::string Type;
  std::vector<xmlProperty> Property;
};

struct xmlLoggerConfig {
  std::vector<xmlFilter> Filter;
};

// Reads an XML document into config; on failure the reader's error text.
toolkit::base::Error ReadXmlLoggerConfig(std::string_view xml, xmlLoggerConfig& config);

// Adds the writers of the configuration file at path to logger; an error (its text ends
// with a line feed) when the file cannot be opened, read or parsed.
toolkit::base::Error SafeLoggerLoadXmlConfiguration(SafeLogger& logger, const std::string& path);

// The writers of one filter; path only names the file in messages.
std::shared_ptr<LoggerConsoleWriter> xmlToConsoleLogWriter(std::string_view path,
                                                           const std::vector<xmlProperty>& property);
// Null when "filename" is missing.
std::shared_ptr<LoggerTypeFileWriter> xmlToFileLogWriter(std::string_view path,
                                                         const std::vector<xmlProperty>& property);

// "512" -> 512, "2k" -> 2*unit, "10M" -> 10*unit^2, "1G" -> unit^3; an optionally signed
// decimal integer, anything else 0 ("K", "abc", out of 64-bit range). Products wrap.
std::int64_t strToNumSuffix(std::string_view text, std::int64_t unit);

}  // namespace toolkit::log
