/*
 * Turns an XML configuration into writers attached to a logger, in two stages. ReadXmlLoggerConfig
 * copies the filters out of the pugixml tree as plain strings; SafeLoggerLoadXmlConfiguration then
 * gives level, comparison and type their meaning, has one of the two xmlTo functions build the
 * writer, and adds it. Parsing ends before the first writer is added, so a file that cannot be
 * read or parsed leaves the logger as it was. A filter of unknown type or without a file name
 * drops out alone, and its neighbours are still added.
 */
#include "toolkit/log/xml_config.h"

#include <charconv>
#include <optional>
#include <pugixml.hpp>
#include <utility>

#include "toolkit/base/format.h"
#include "toolkit/base/paths.h"
#include "toolkit/base/stdio.h"

namespace toolkit::log {
namespace {

using toolkit::base::Error;
using toolkit::base::Sprintf;

// Property values lose blanks, CR and LF at both ends (not tabs).
std::string_view TrimValue(std::string_view text) {
  constexpr std::string_view kBlanks = " \r\n";
  std::size_t first = text.find_first_not_of(kBlanks);
  // A text of nothing but blanks ends here; substr with npos as its start would throw
  // std::out_of_range.
  if (first == std::string_view::npos) return {};
  // For " a b\n" first is 1 and the last kept character is at 3, so the length is 3 and "a b"
  // remains: inner blanks stay.
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// The element's own character data (text and CDATA children, in order).
std::string ElementText(const pugi::xml_node& element) {
  std::string text;
  // "IN<![CDATA[FO]]>" reads as "INFO"; text inside nested elements is left out.
  for (const pugi::xml_node& child : element.children())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  return text;
}

xmlFilter ReadFilter(const pugi::xml_node& element) {
  xmlFilter filter;
  // pugixml gives "" for a missing attribute, and the loader skips a filter only on "false", so a
  // filter without the attribute is active.
  filter.Enabled = element.attribute("enabled").value();
  // As with any field read from repeated elements, the last occurrence counts.
  for (const pugi::xml_node& child : element.children()) {
    // Elements with other names are passed over without a message. Properties are appended, not
    // replaced, so repeated ones reach the writer functions in document order.
    std::string_view name = child.name();
    if (name == "tag")
      filter.Tag = ElementText(child);
    else if (name == "level")
      filter.Level = ElementText(child);
    else if (name == "levelmatch")
      filter.LevelOp = ElementText(child);
    else if (name == "type")
      filter.Type = ElementText(child);
    else if (name == "property")
      filter.Property.push_back({child.attribute("name").value(), ElementText(child)});
  }
  return filter;
}

// The level of a configuration word; false for a word not in the table.
bool LevelOfWord(std::string_view word, LogLevel& level) {
  // ERROR and CRITICAL share the value 6, so no filter can tell them apart.
  constexpr std::pair<std::string_view, LogLevel> kWords[] = {
      {"FINEST", 0}, {"FINE", 1},    {"DEBUG", 2}, {"TRACE", 3},
      {"INFO", 4},   {"WARNING", 5}, {"ERROR", 6}, {"CRITICAL", 6},
  };
  for (const auto& [text, value] : kWords) {
    if (word == text) {
      level = value;
      return true;
    }
  }
  // level is left untouched here, so the caller's preset value serves as the fallback.
  return false;
}

// A missing <levelmatch> arrives as an empty word and gives LogOpGE like any unknown word, without
// a message.
LogOp OpOfWord(std::string_view word) {
  if (word == "EQ") return LogOpEQ;
  if (word == "LT") return LogOpLE;
  return LogOpGE;
}

// The multiplier of a size's last letter, if it is one of K, M, G (either case).
std::optional<std::uint64_t> SuffixMultiplier(char letter, std::uint64_t unit) {
  // With unit 1024, 'k' gives 1024 and 'M' gives 1048576. The arithmetic is unsigned, so a large
  // unit wraps instead of being undefined.
  switch (letter) {
    case 'K':
    case 'k':
      return unit;
    case 'M':
    case 'm':
      return unit * unit;
    case 'G':
    case 'g':
      return unit * unit * unit;
    default:
      return std::nullopt;
  }
}

void WarnUnknownProperty(std::string_view name, std::string_view filterType, std::string_view path) {
  toolkit::base::WriteStderr(
      Sprintf("LoadConfiguration: Warning: Unknown property \"%s\" for %s filter in %s\n", name, filterType, path));
}

}  // namespace

Error ReadXmlLoggerConfig(std::string_view xml, xmlLoggerConfig& config) {
  pugi::xml_document doc;
  // Keep a text made only of blanks: a level of " " is a word like any other.
  pugi::xml_parse_result result =
      doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (!result) return Error(Sprintf("%s at offset %d", result.description(), static_cast<long long>(result.offset)));
  // Cleared only after a successful parse: on failure config keeps its former filters.
  config.Filter.clear();
  // Only direct children of the root count; a filter nested deeper is not found.
  for (const pugi::xml_node& element : doc.document_element().children("filter"))
    config.Filter.push_back(ReadFilter(element));
  return Error();
}

// "10M" with unit 1024: the M gives the multiplier 1048576 and is cut off, "10" is parsed, and the
// result is 10485760.
std::int64_t strToNumSuffix(std::string_view text, std::int64_t unit) {
  std::uint64_t multiplier = 1;
  if (text.size() >= 2) {
    if (std::optional<std::uint64_t> m = SuffixMultiplier(text.back(), static_cast<std::uint64_t>(unit))) {
      multiplier = *m;
      text.remove_suffix(1);
    }
  }
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);  // from_chars takes only '-'
  // "+-5" must be refused here: once the plus is gone, from_chars would accept "-5".
  if (digits.empty() || (text.starts_with('+') && digits.starts_with('-'))) return 0;
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The whole text must be used up: "12x" and "1.5k" stop early and give 0 instead of 12 and 1.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  // Multiplying as unsigned makes overflow wrap, where a signed product would be undefined.
  // Negative numbers survive the round trip: "-2k" gives -2048.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(number) * multiplier);
}

std::shared_ptr<LoggerConsoleWriter> xmlToConsoleLogWriter(std::string_view path,
                                                           const std::vector<xmlProperty>& property) {
  std::string format(kShortLineFormat);
  for (const xmlProperty& p : property) {
    // Trimming before "\r\n" is appended leaves exactly one line end, whatever surrounds the value
    // in the file. Of several format properties the last one wins.
    if (p.Name == "format")
      format = std::string(TrimValue(p.Value)) + "\r\n";
    else
      WarnUnknownProperty(p.Name, "console", path);
  }
  auto writer = NewLoggerConsoleWriter();
  writer->SetMsgFormat(std::move(format));
  return writer;
}

std::shared_ptr<LoggerTypeFileWriter> xmlToFileLogWriter(std::string_view path,
                                                         const std::vector<xmlProperty>& property) {
  std::string filename;
  std::string format(kShortLineFormat);
  // A size that is absent and one that strToNumSuffix cannot read both reach the writer as 0.
  std::int64_t maxsize = 0;
  std::int64_t cachesize = 0;
  for (const xmlProperty& p : property) {
    if (p.Name == "format")
      format = std::string(TrimValue(p.Value)) + "\r\n";
    else if (p.Name == "maxsize")
      maxsize = strToNumSuffix(TrimValue(p.Value), 1024);
    else if (p.Name == "cachesize")
      cachesize = strToNumSuffix(TrimValue(p.Value), 1024);
    else if (p.Name == "filename")
      filename = TrimValue(p.Value);
    else
      WarnUnknownProperty(p.Name, "file", path);
  }
  // Tested after trimming, so a name of blanks counts as missing too, and before the writer is
  // made, so no writer is created for an empty name.
  if (filename.empty()) {
    toolkit::base::WriteStderr(Sprintf(
        "LoadConfiguration: Error: Required property \"%s\" for file filter missing in %s\n", "filename", path));
    return nullptr;
  }
  auto writer = NewLoggerTypeFileWriter(filename);
  writer->SetMsgFormat(std::move(format));
  writer->ConfigMaxFileSize(maxsize);
  writer->ConfigFileCacheSize(cachesize);
  return writer;
}

Error SafeLoggerLoadXmlConfiguration(SafeLogger& logger, const std::string& path) {
  auto [content, readErr] = toolkit::base::ReadFile(path);
  if (readErr) {
    // ReadFile names the step that failed first: "open <path>: ..." or "read <path>: ...".
    if (readErr.Message().starts_with("open "))
      return Error(Sprintf("LoadConfiguration: Error: Could not open %q for reading: %s\n", path, readErr.Message()));
    return Error(Sprintf("LoadConfiguration: Error: Could not read %q: %s\n", path, readErr.Message()));
  }
  // A local configuration: the logger is not touched until the parse has succeeded.
  xmlLoggerConfig config;
  if (Error err = ReadXmlLoggerConfig(content, config))
    return Error(
        Sprintf("LoadConfiguration: Error: Could not parse XML configuration in %q: %s\n", path, err.Message()));

  for (const xmlFilter& filter : config.Filter) {
    // Skipped before anything else is looked at, so a disabled filter causes no messages even if
    // its level or type is unknown.
    if (filter.Enabled == "false") continue;
    const LogOp op = OpOfWord(filter.LevelOp);
    // Stays in force when LevelOfWord finds no match; the filter is then reported but still gets
    // its writer.
    LogLevel level = kLevelInfo;
    if (!LevelOfWord(filter.Level, level))
      toolkit::base::WriteStderr(
          Sprintf("LoadConfiguration: Error: Required child <%s> for filter has unknown value in %s: %s\n", "level",
                  path, filter.Level));
    std::shared_ptr<FormattedLogWriter> writer;
    if (filter.Type == "console") {
      writer = xmlToConsoleLogWriter(path, filter.Property);
    } else if (filter.Type == "file") {
      writer = xmlToFileLogWriter(path, filter.Property);
    } else {
      toolkit::base::WriteStderr(
          Sprintf("LoadConfiguration: Error: Could not load XML configuration in %s: unknown filter type \"%s\"\n",
                  path, filter.Type));
      continue;
    }
    // Null comes from a file filter without a file name, which has been reported already.
    if (!writer) continue;
    // Set before AddWriter, so the logger never holds this writer without its level filter.
    writer->SetLvlFilter(level, op);
    logger.AddWriter(std::move(writer));
  }
  // Success means the file was parsed; it is returned even if no filter led to a writer.
  return Error();
}

}  // namespace toolkit::log
