// Numbers the `?` placeholders of a statement as PostgreSQL wants them: $1, $2, ...
//
// A `?` inside a quoted literal ('..', E'..' with backslash escapes, $tag$..$tag$), a
// quoted name ("..") or a comment (-- to the line end, nested /* */) is left alone.
// Returns the rewritten text and the number of placeholders.
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace toolkit::db::drivers {

std::pair<std::string, int> NumberPlaceholders(std::string_view statement);

}  // namespace toolkit::db::drivers
