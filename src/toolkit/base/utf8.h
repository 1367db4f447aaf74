// UTF-8 decoding and encoding of single code points.
//
// DecodeUtf8 reads one well-formed sequence (no overlongs, no surrogates, at most U+10FFFF)
// from the start of text and sets len to its byte length, or len to 0 when the first byte
// does not start one. FirstInvalidUtf8 gives the offset of the first byte that does not
// start a well-formed sequence, or npos for text that is UTF-8 throughout.
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace toolkit::base {

inline char32_t DecodeUtf8(std::string_view text, std::size_t& len) {
  len = 0;
  if (text.empty()) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  unsigned char c = s[0];
  if (c < 0x80) {
    len = 1;
    return c;
  }
  auto cont = [&](std::size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return 0;
    len = 2;
    return static_cast<char32_t>(((c & 0x1F) << 6) | (s[1] & 0x3F));
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    char32_t cp = static_cast<char32_t>(((c & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F));
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    len = 3;
    return cp;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    char32_t cp =
        static_cast<char32_t>(((c & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F));
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    len = 4;
    return cp;
  }
  return 0;
}

inline std::size_t FirstInvalidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    DecodeUtf8(text.substr(i), length);
    if (length == 0) return i;
    i += length;
  }
  return std::string_view::npos;
}

inline void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace toolkit::base
