/*
 * Rewrites a statement in one left-to-right pass that copies it run by run. At each position the
 * first character picks a helper that finds where a quoted run or comment ends, and that run is
 * copied whole, so only a `?` met between runs is numbered: `a = ? AND b = '?'` gives `a = $1 AND
 * b = '?'` and 1. An unterminated run extends to the end of the text.
 */
#include "toolkit/db/drivers/placeholders.h"

#include <cctype>

namespace toolkit::db::drivers {

namespace {

// The cast matters: std::isalnum is undefined for negative values, which UTF-8 bytes give where
// char is signed.
bool IsIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The length of the dollar-quote tag ("$" [tag] "$") at text[i], or 0 when none starts there.
std::size_t DollarTagLength(std::string_view text, std::size_t i) {
  std::size_t j = i + 1;
  if (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) return 0;  // $1 is a parameter
  while (j < text.size() && IsIdentChar(text[j])) ++j;
  // Both dollars count: `$tag$` gives 5, `$$` gives 2.
  return j < text.size() && text[j] == '$' ? j - i + 1 : 0;
}

// Index just past the quoted run that opens at text[i] with quote, honouring doubled quotes
// and, when backslashes is set, backslash escapes.
std::size_t SkipQuoted(std::string_view text, std::size_t i, char quote, bool backslashes) {
  for (std::size_t j = i + 1; j < text.size(); ++j) {
    if (backslashes && text[j] == '\\') {
      ++j;
    } else if (text[j] == quote) {
      if (j + 1 < text.size() && text[j + 1] == quote) {
        ++j;
      } else {
        return j + 1;
      }
    }
  }
  return text.size();
}

std::size_t SkipBlockComment(std::string_view text, std::size_t i) {
  int depth = 0;
  for (std::size_t j = i; j + 1 < text.size(); ++j) {
    if (text[j] == '/' && text[j + 1] == '*') {
      ++depth;
      ++j;
    } else if (text[j] == '*' && text[j + 1] == '/') {
      ++j;
      if (--depth == 0) return j + 1;
    }
  }
  return text.size();
}

}  // namespace

std::pair<std::string, int> NumberPlaceholders(std::string_view statement) {
  std::string out;
  out.reserve(statement.size() + 8);
  int count = 0;
  std::size_t i = 0;
  while (i < statement.size()) {
    const char c = statement[i];
    std::size_t end = i + 1;
    if (c == '?') {
      out += '$';
      out += std::to_string(++count);
      i = end;
      continue;
    }
    if (c == '\'') {
      // The E must stand alone as a prefix: in `type'..'` it ends an identifier, and backslashes
      // stay ordinary characters.
      const bool escapes =
          i > 0 && (statement[i - 1] == 'E' || statement[i - 1] == 'e') && (i == 1 || !IsIdentChar(statement[i - 2]));
      end = SkipQuoted(statement, i, '\'', escapes);
    } else if (c == '"') {
      end = SkipQuoted(statement, i, '"', false);
    } else if (c == '-' && statement.substr(i, 2) == "--") {
      end = statement.find('\n', i);
      end = end == std::string_view::npos ? statement.size() : end;
    } else if (c == '/' && statement.substr(i, 2) == "/*") {
      end = SkipBlockComment(statement, i);
    } else if (c == '$' && (i == 0 || !IsIdentChar(statement[i - 1]))) {
      if (std::size_t tag = DollarTagLength(statement, i)) {
        // Searching past the opening tag keeps it from matching itself; a different tag inside the
        // body does not close it.
        std::size_t close = statement.find(statement.substr(i, tag), i + tag);
        end = close == std::string_view::npos ? statement.size() : close + tag;
      }
    }
    out.append(statement.substr(i, end - i));
    i = end;
  }
  return {out, count};
}

}  // namespace toolkit::db::drivers
