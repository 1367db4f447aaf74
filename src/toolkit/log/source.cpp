#include "toolkit/log/source.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <unordered_map>

#include "toolkit/base/mutex.h"

namespace toolkit::log {
namespace {

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the keyword "operator" starts at i as a name of its own.
bool IsOperatorAt(std::string_view s, std::size_t i) {
  constexpr std::string_view keyword = "operator";
  if (s.compare(i, keyword.size(), keyword) != 0) return false;
  if (i > 0 && s[i - 1] != ' ' && s[i - 1] != ':') return false;
  return i + keyword.size() < s.size() && !IsIdentifierChar(s[i + keyword.size()]);
}

// The index just past the bracket that closes the one at open.
std::size_t PastMatchingParen(std::string_view s, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < s.size(); ++i) {
    if (s[i] == '(')
      ++depth;
    else if (s[i] == ')' && --depth == 0)
      return i + 1;
  }
  return s.size();
}

// One qualified name scanned up to its top-level parameter list.
struct NameScan {
  std::string_view name;  // the last component before the parameter list, or of the whole text
  std::size_t after;      // index just past the parameter list
  bool hasParameters;
};

// gcc's signatures read "[static] <return type> ns::Class::name(<parameters>) <qualifiers>";
// a blank or "::" outside brackets starts a new component.
NameScan ScanFunction(std::string_view s) {
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (depth == 0) {
      if (c == ' ') {
        start = i + 1;
        continue;
      }
      if (c == ':' && i + 1 < s.size() && s[i + 1] == ':') {
        start = i + 2;
        ++i;
        continue;
      }
      if (IsOperatorAt(s, i)) {
        // The operator's own symbol may hold brackets: "operator()", "operator<<", "operator->".
        std::size_t symbol = i + 8;
        if (s.compare(symbol, 2, "()") == 0) symbol += 2;
        std::size_t open = s.find('(', symbol);
        if (open == std::string_view::npos) return {s.substr(start), s.size(), false};
        return {s.substr(start, open - start), PastMatchingParen(s, open), true};
      }
      if (c == '(' && i > start) return {s.substr(start, i - start), PastMatchingParen(s, i), true};
    }
    if (c == '<' || c == '(' || c == '[' || c == '{')
      ++depth;
    else if (c == '>' || c == ')' || c == ']' || c == '}')
      --depth;
  }
  return {s.substr(start), s.size(), false};
}

}  // namespace

std::string_view ModulePath(std::string_view file) {
  std::string_view path;
  if (std::size_t src = file.rfind("/src/"); src != std::string_view::npos)
    path = file.substr(src + 5);
  else if (file.starts_with("src/"))
    path = file.substr(4);
  else
    path = file.substr(file.rfind('/') + 1);  // npos + 1 == 0: the whole text
  std::size_t dot = path.rfind('.');
  std::size_t slash = path.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) path = path.substr(0, dot);
  return path;
}

std::string BareFunctionName(std::string_view signature) {
  signature = signature.substr(0, signature.find(" [with "));
  std::string name;
  for (;;) {
    NameScan scan = ScanFunction(signature);
    if (!scan.hasParameters) {
      if (scan.name.starts_with("<lambda")) {
        if (!name.empty()) name += '.';
        name += "lambda";
      } else if (name.empty()) {
        name = scan.name;
      }
      return name;
    }
    name = scan.name;
    std::string_view rest = signature.substr(scan.after);
    if (!rest.starts_with("::")) return name;  // qualifiers such as " const" follow
    signature = rest.substr(2);                // a lambda or local class inside the function
  }
}

namespace {

// A call site, by the static texts and line the compiler gives it.
struct Site {
  const char* file = nullptr;
  const char* function = nullptr;
  std::uint_least32_t line = 0;
  bool operator==(const Site&) const = default;
};

std::uint64_t SiteHash(const Site& site) {
  const std::uint64_t key = reinterpret_cast<std::uintptr_t>(site.function) ^
                            reinterpret_cast<std::uintptr_t>(site.file) ^ (std::uint64_t{site.line} << 40);
  return key * 0x9E3779B97F4A7C15u;
}

struct SiteHasher {
  std::size_t operator()(const Site& site) const { return static_cast<std::size_t>(SiteHash(site)); }
};

std::string SiteText(const Site& site) {
  std::string text(ModulePath(site.file));
  text += '.';
  text += BareFunctionName(site.function);
  text += ':';
  char digits[12];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, site.line);
  text.append(digits, end);
  return text;
}

}  // namespace

std::string_view SourceOf(const std::source_location& where) {
  // Parsing a signature costs far more than the rest of a log call, and a program logs from
  // few places: each call site's text is made once and kept for the life of the process in
  // one shared table; each thread remembers the sites it met lately without taking its lock.
  const Site site{where.file_name(), where.function_name(), where.line()};
  struct CachedSite {
    Site site;
    std::string_view text;
  };
  thread_local std::array<CachedSite, 256> cache;
  CachedSite& slot = cache[SiteHash(site) >> 56];
  if (slot.site == site) return slot.text;

  static toolkit::base::Mutex tableLock;
  // Never freed: records outlive statics. Its texts stay put as it grows.
  static auto* table PT_GUARDED_BY(tableLock) = new std::unordered_map<Site, std::string, SiteHasher>;
  toolkit::base::MutexLock guard(tableLock);
  auto [entry, fresh] = table->try_emplace(site);
  if (fresh) entry->second = SiteText(site);
  slot = {site, entry->second};
  return slot.text;
}

}  // namespace toolkit::log
