// Rows in the text format of PostgreSQL's COPY FROM STDIN: one line a row, its fields
// separated by tabs, NULL as \N; a backslash, tab, line feed or carriage return inside a
// value is escaped, so a value arrives byte for byte whatever it holds. Values are reduced
// as statement arguments are (bind_value.h): numbers in their shortest exact text, bool as
// 1/0, bytes in bytea's hex form, a DateTime as its text.
// Errors (ErrCodeData, nothing appended): a text with a NUL byte, or what ToBindValue
// refuses; position in the message is the value's, 1-based over all rows.
// Thread safety: pure function.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "toolkit/base/any.h"
#include "toolkit/base/error.h"

namespace toolkit::db::drivers {

// Appends values, columns to a row, as COPY lines to out.
toolkit::base::Error AppendCopyRows(std::string& out, std::span<const toolkit::base::Any> values, std::size_t columns);

}  // namespace toolkit::db::drivers
