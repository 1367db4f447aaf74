#include "toolkit/db/conn_mask.h"

#include <cctype>

namespace toolkit::db {

namespace {

constexpr std::string_view kMask = "***";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsKeyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.'; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// True when text[i..] is a key followed by optional blanks and "=".
bool KeyFollows(std::string_view text, std::size_t i) {
  std::size_t j = i;
  while (j < text.size() && IsKeyChar(text[j])) ++j;
  if (j == i) return false;
  while (j < text.size() && IsSpace(text[j])) ++j;
  return j < text.size() && text[j] == '=';
}

// The end of the value that starts at text[i].
std::size_t ValueEnd(std::string_view text, std::size_t i, bool inUri) {
  if (i >= text.size()) return i;
  const char open = text[i];
  if (open == '{' || open == '\'' || open == '"') {
    const char close = open == '{' ? '}' : open;
    for (std::size_t j = i + 1; j < text.size(); ++j) {
      if (open == '\'' && text[j] == '\\') {
        ++j;
      } else if (text[j] == close) {
        if (open == '{' && j + 1 < text.size() && text[j + 1] == '}') {
          ++j;  // "}}" is a brace inside the value
        } else {
          return j + 1;
        }
      }
    }
    return text.size();
  }
  for (std::size_t j = i; j < text.size(); ++j) {
    const char c = text[j];
    if (inUri ? (c == '&' || c == '#') : c == ';') return j;
    if (!inUri && IsSpace(c)) {
      std::size_t k = j;
      while (k < text.size() && IsSpace(text[k])) ++k;
      if (KeyFollows(text, k)) return j;
    }
  }
  return text.size();
}

// Masks the password of "scheme://user:password@host...".
void MaskUriUserinfo(std::string& text) {
  const std::size_t scheme = text.find("://");
  if (scheme == std::string::npos) return;
  const std::size_t start = scheme + 3;
  std::size_t authorityEnd = text.find_first_of("/?#", start);
  if (authorityEnd == std::string::npos) authorityEnd = text.size();
  const std::size_t at = text.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
  if (at == std::string::npos || at < start) return;
  const std::size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon > at || colon + 1 == at) return;
  text.replace(colon + 1, at - colon - 1, kMask);
}

}  // namespace

std::string MaskConnString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const bool inUri = text.find("://") != std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const bool atKeyStart =
        i == 0 || (inUri ? (text[i - 1] == '?' || text[i - 1] == '&') : (text[i - 1] == ';' || IsSpace(text[i - 1])));
    std::size_t keyLength = 0;
    if (atKeyStart) {
      if (StartsWithNoCase(text.substr(i), "password")) {
        keyLength = 8;
      } else if (StartsWithNoCase(text.substr(i), "pwd")) {
        keyLength = 3;
      }
    }
    std::size_t equals = i + keyLength;
    while (keyLength > 0 && equals < text.size() && IsSpace(text[equals])) ++equals;
    if (keyLength == 0 || equals >= text.size() || text[equals] != '=') {
      out += text[i++];
      continue;
    }
    std::size_t valueStart = equals + 1;
    while (valueStart < text.size() && IsSpace(text[valueStart]) && !inUri) ++valueStart;
    const std::size_t valueEnd = ValueEnd(text, valueStart, inUri);
    out.append(text.substr(i, valueStart - i));
    if (valueEnd > valueStart) out.append(kMask);
    i = valueEnd;
  }
  if (inUri) MaskUriUserinfo(out);
  return out;
}

}  // namespace toolkit::db
