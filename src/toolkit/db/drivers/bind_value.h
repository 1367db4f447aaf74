// BindValue: a statement argument reduced to what drivers bind.
//
// Texts stay texts; every signed integer width and the platform integer become int64;
// unsigned ones too when they fit (a larger one is refused with ErrCodeData); floats
// become double; bool stays bool; bytes are viewed in place (the argument must outlive
// the view); a DateTime stays a DateTime; empty is NULL; any other kind is bound as its
// "%v" text. position is 1-based and only names the argument in the error.
// For drivers that send values as text: NumberText, a number's shortest exact text, and
// TextWithNulError, the refusal of a text with a NUL byte, which no text form can carry.
// Thread safety: pure function.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "toolkit/base/any.h"
#include "toolkit/base/error.h"

namespace toolkit::db::drivers {

using Null = std::monostate;
using ByteView = std::span<const std::uint8_t>;
using BindValue = std::variant<Null, std::int64_t, double, bool, std::string, ByteView, toolkit::base::DateTime>;

std::pair<BindValue, toolkit::base::Error> ToBindValue(const toolkit::base::Any& arg, std::size_t position);

template <class T>
std::string NumberText(T value) {
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return std::string(buf, end);
}

// ErrCodeData: "sql: argument <position>: text with a NUL byte".
toolkit::base::Error TextWithNulError(std::size_t position);

}  // namespace toolkit::db::drivers
