// Serialisation of a node tree and the text forms of single values.
//
// AppendJSON writes a tree in the compact form (no blanks or line breaks) or the pretty form
// ("{" CR LF, members one per line indented by two blanks per level, CR LF, "}"; arrays
// likewise; an empty object or array stays "{}" / "[]"). An absent array element is null.
// Texts and names: BEL..CR as \a \b \t \n \v \f \r, quote and backslash escaped, every other
// byte below 32 and the slash unchanged. Above 127: kept in UTF-8 (Escape::Utf8) or written
// \uXXXX / \UXXXXXXXX in uppercase hexadecimal (Escape::Ascii); bytes that are not valid
// UTF-8 count as U+FFFD in both. Escape::None writes names and texts as they are.
// Doubles: the shortest decimal that reads back the same, never in exponent form; a value
// that is not finite is written null. Date-times: "/Date(<ms>)/" in quotes, or with
// dateAsText their local "YYYY-MM-DD hh:mm:ss" text in quotes.
// Errors: none. Thread safety: reads the tree only; concurrent writers of one tree are fine.
#pragma once

#include <cstdint>
#include <string>

#include "project/json/node.h"

namespace project::json {

enum class Escape : std::uint8_t { Utf8, Ascii, None };

struct WriteOptions {
  bool pretty = false;
  Escape escape = Escape::Utf8;
  bool dateAsText = false;
};

void AppendJSON(std::string& out, const Node* node, const WriteOptions& options);

// The shortest fixed-notation decimal of d ("null" when d is not finite).
void AppendDouble(std::string& out, double d);

// Local date-time text "YYYY-MM-DD hh:mm:ss" of a count of seconds since the epoch.
std::string LocalDateTimeText(std::int64_t unixSeconds);

}  // namespace project::json
