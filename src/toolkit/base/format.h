// Printf-style formatting over dynamically typed values.
//
// Verbs: %v (default text form), %s, %q (double-quoted, escaped), %d, %x, %X, %o, %b, %c,
// %f/%F, %e, %g, %t, %p and %% for a percent sign; flags "-", "+", "0", " ", "#"; a width
// and a precision (".4" on %d means at least four digits, on %s at most four characters).
// Mismatches never fail: they print like "%!d(string=abc)", a missing argument
// "%!d(MISSING)", extra arguments "%!(EXTRA int32=5)".
// Thread safety: pure functions.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "toolkit/base/any.h"

namespace toolkit::base {

void AppendSprintf(std::string& out, std::string_view format, std::span<const Any> args);

inline std::string Sprintf(std::string_view format, std::span<const Any> args) {
  std::string out;
  AppendSprintf(out, format, args);
  return out;
}

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const std::array<Any, sizeof...(A)> list{Any(args)...};
  return Sprintf(format, std::span<const Any>(list));
}

// The operands' default text forms one after another, with a blank between two neighbours
// only when neither of them is a text (Go's Sprint).
void AppendSprint(std::string& out, std::span<const Any> args);

// The text in double quotes with backslashes, quotes and unprintable characters escaped
// (\a \b \f \n \r \t \v, \xNN for other control bytes and invalid UTF-8, \uNNNN for C1 controls).
std::string Quote(std::string_view text);

}  // namespace toolkit::base
