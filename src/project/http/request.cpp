#include "project/http/request.h"

#include <optional>

namespace project::http {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes (and "+" as a blank when plusAsSpace); nullopt on a bad escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexDigit(text[i + 1]);
      int lo = HexDigit(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

QueryValues ParseQuery(std::string_view rawQuery) {
  QueryValues values;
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
