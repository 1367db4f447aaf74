#include "project/http/request.h"

#include <boost/url/pct_string_view.hpp>
#include <optional>

namespace project::http {
namespace {

// Decodes %XX escapes (and "+" as a blank when plusAsSpace); nullopt on a bad escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plusAsSpace) {
  auto escaped = boost::urls::make_pct_string_view(text);
  if (!escaped) return std::nullopt;
  return escaped->decode(boost::urls::encoding_opts(plusAsSpace));
}

}  // namespace

QueryValues ParseQuery(std::string_view rawQuery) {
  QueryValues values;
  // Split by hand: Boost.URL's params refuse the whole query over one bad pair, Go skips that pair.
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view rawName = pair.substr(0, eq);
    std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto name = PercentDecode(rawName, true);
    auto value = PercentDecode(rawValue, true);
    if (!name || !value) continue;
    values[*name].push_back(std::move(*value));
  }
  return values;
}

bool ParseRequestTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  // Split by hand: Boost.URL's parsers refuse target bytes that Beast passes and Go serves ("|", "#", UTF-8).
  if (target == "*") {
    path = "*";
    rawQuery.clear();
    return true;
  }
  if (target.empty()) return false;
  if (target.front() != '/') {
    // absolute-form: scheme "://" authority [path]
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    std::size_t slash = target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?') {
      rawQuery.assign(target.substr(1));
      path = "/";
      return true;
    }
  }
  std::size_t question = target.find('?');
  auto decoded = PercentDecode(target.substr(0, question), false);
  if (!decoded) return false;
  path = std::move(*decoded);
  rawQuery = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
  return true;
}

}  // namespace project::http
