// The JSON reader of the document model.
//
// Accepts one JSON value in UTF-8, with blanks, tabs, CR and LF between tokens and nothing
// else after it. House rules beyond standard JSON:
// - a number without "." is a signed 64-bit integer read from an optional "-" and decimal
//   digits; any other character in it ("+", an exponent) or a value out of range reads 0,
//   without error. A number with "." is a double; one that does not read as a double is 0.
// - a text whose whole content is "/Date(<digits>)/" or "Date(<digits>)" is a date-time:
//   more than nine digits count milliseconds (cut to whole seconds), nine or fewer seconds.
//   Digits beyond the signed 64-bit range leave it a text.
// - duplicate member names are kept, in order.
// - a \uXXXX escape pair of high and low surrogate yields the one code point they encode;
//   a lone surrogate yields U+FFFD (so the text stays valid UTF-8). Other bytes are kept.
// - nesting deeper than kMaxDepth objects and arrays is refused (the reader recurses).
// Faults: the error "解析在数据<up to 32 bytes from the fault>处发生错误：<fault>", with the
// faults "缺少对象的结束返回符}" (also for empty or blank input), "缺少数组结构的结束返回符]",
// "缺少键值开始的\"", "缺少键值结束的\"", "缺少字符串结束\"", "缺少键值分隔符：",
// "缺少值分隔符,", "无效的Json" (a word that is not true/false/null), "无效的Json格式"
// (a character that cannot start a value) and "未知的错误" (bad escape, control character
// in a text, text after the value, nesting too deep).
// Runs in time linear in the input. Thread safety: pure function.
#pragma once

#include <string_view>

#include "project/json/node.h"
#include "toolkit/base/error.h"

namespace project::json {

inline constexpr int kMaxDepth = 512;

// root is null on a fault, and also without error when the document is a bare number
// (which yields no value).
struct ParseResult {
  NodePtr root;
  toolkit::base::Error error;
};

ParseResult Parse(std::string_view input);

}  // namespace project::json
