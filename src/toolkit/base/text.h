// Text, key and sequence helpers with fixed output forms.
//
// Thread safety: all functions may be called from any thread; the random generator and the
// sequence are process-wide and safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace toolkit::base {

// Removes leading and trailing blanks, CR, LF and tabs; the result is a view into text.
std::string_view Trim(std::string_view text);

// 0-9 for '0'-'9', 10-15 for 'a'-'f', any other code point minus 55 ('A' -> 10, 'G' -> 16).
std::int64_t HexValue(char32_t c);
// value = value * 16 + HexValue(c) over the code points of text, wrapping in 64 bits; "" -> 0.
// Bytes that are not valid UTF-8 count as U+FFFD.
std::int64_t HexToInt(std::string_view text);

// n characters drawn uniformly from "0-9A-Z" by the process-wide generator.
std::string RandKeyString(int n);

// The next value of one process-wide sequence; the first call returns 1.
std::uint64_t NewObjectDNA64();

// The OS thread id of the caller.
std::uint64_t GetCurrentRoutineID();

}  // namespace toolkit::base
