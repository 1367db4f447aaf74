// SQL literals: one dynamically typed value written as SQL text.
//
// ToSQLVal renders by the exact kind of the value: empty as NULL; text quoted with
// EscapeSQLStr; 16- and 32-bit integers quoted ('7'); 8-bit, 64-bit and platform integers
// bare (7); bytes as 0x and two uppercase hex digits a byte; a DateTime quoted as
// 'YYYY-MM-DD hh:mm:ss' in its own zone; floats as "%f" (1.500000); bool as 1 or 0; every
// other kind, unsigned integers among them, as its "%v" text in quotes, not escaped.
// EscapeSQLStr doubles single quotes and backslashes and writes each byte that does not
// start a valid UTF-8 sequence as U+FFFD; nothing else changes.
// BufToHexStr writes each byte as "%.2X" followed by separator; maxBytes > 0 limits the
// bytes written.
// None fails. Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>

#include "toolkit/base/any.h"

namespace toolkit::db {

std::string ToSQLVal(const toolkit::base::Any& value);
std::string EscapeSQLStr(std::string_view s);
std::string BufToHexStr(const toolkit::base::Bytes& buf, int maxBytes, std::string_view separator);

}  // namespace toolkit::db
